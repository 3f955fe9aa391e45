// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The worker pool: every job runs once, wait() waits for all of them, a pool without threads runs
// jobs in submit(), and a bounded queue holds the submitter back without losing jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/work_pool.h"

namespace {

TEST(WorkPool, EveryJobRunsOnceAndWaitWaitsForAll) {
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        WorkPool pool(threads);
        std::atomic<int> sum{0};
        for (int i = 1; i <= 1000; ++i) {
            pool.submit(
                [&sum, i] {
                    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    sum += i;
                },
                4);
        }
        pool.wait();
        EXPECT_EQ(sum.load(), 500500);
        // The pool serves a second round after a wait.
        pool.submit([&sum] { sum -= 500500; });
        pool.wait();
        EXPECT_EQ(sum.load(), 0);
    }
}

TEST(WorkPool, WithoutThreadsJobsRunOnTheCallersThread) {
    WorkPool pool(0);
    std::thread::id ran;
    pool.submit([&ran] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
}

}  // namespace
