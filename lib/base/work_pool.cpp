// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The worker pool.
#include "base/work_pool.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

WorkPool::WorkPool(unsigned threads) {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the jobs still run, on the ones there are or on the caller's
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

unsigned WorkPool::default_threads(unsigned cap) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned n = cpus > 1 ? static_cast<unsigned>(cpus - 1) : 0;
    return std::min(n, cap);
}

void WorkPool::submit(std::function<void()> job, size_t maxQueued) {
    if (workers_.empty()) {
        job();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [&] { return queue_.size() < maxQueued; });
    queue_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
}

void WorkPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkPool::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, and nothing left
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        progress_.notify_all();
        job();
        lock.lock();
        --running_;
        progress_.notify_all();
    }
}
