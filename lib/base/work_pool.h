// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// One fixed pool of worker threads with a queue of jobs, for work that runs beside the main thread
// (digests of items and files). Sized once; a pool of 0 threads runs every job on the caller's
// thread, in submit().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkPool {
public:
    // `threads` workers (0: none). default_threads() is one less than the processors online, at
    // most `cap`.
    explicit WorkPool(unsigned threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    static unsigned default_threads(unsigned cap = 8);
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

    // Queues a job; it runs on a worker (or here, without workers). While more than `maxQueued`
    // jobs wait, the caller waits too, which bounds what the queued jobs hold.
    void submit(std::function<void()> job, size_t maxQueued = 64);
    // Waits until every job submitted so far has finished.
    void wait();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;      // a job was queued, or the pool is closing
    std::condition_variable progress_;  // a job was taken or finished
    std::deque<std::function<void()>> queue_;
    size_t running_ = 0;
    bool closing_ = false;
    std::vector<std::thread> workers_;
};
