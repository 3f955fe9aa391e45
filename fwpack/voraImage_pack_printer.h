// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The packer's standard output in order: every line the run prints has a place known in advance;
// lines are handed in, from any thread, as their work is done, and go out in their order, so the
// output reads exactly as if every step (and every digest) had been done in its turn. A failure
// takes a place among the lines too: the first one in that order is the one reported.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/report.h"

class OrderedPrinter {
public:
    // `lines` places, printed to `out`; a failure's message goes to `err`.
    OrderedPrinter(size_t lines, FILE* out, FILE* err);

    // The text of line `line` (any thread; each line once).
    void set(size_t line, std::string text);
    // A failure reported after the first `position` lines; of several, the earliest place is kept.
    void fail(size_t position, Failure failure);
    // Line `line` and, at once, a failure right after it (work whose line comes before the failure
    // of its last step: nothing after the line may go out in between).
    void set_then_fail(size_t line, std::string text, Failure failure);
    // Whether a failure lies at or before line `line`: its work is not needed any more.
    bool failed_before(size_t line) const;

    // Prints the lines that are ready, in order (never waits).
    void print_ready();
    // Prints every line, waiting for those not handed in yet (`waiting` is told which line it waits
    // for, before each wait); at a failure reports it instead and stops. true when every
    // line was printed, false after a failure.
    bool finish(const std::function<void(size_t line)>& waiting = {});

private:
    // With the lock held: prints from next_ while lines are ready; keeps the earlier failure.
    void print_locked();
    void fail_locked(size_t position, Failure failure);

    mutable std::mutex mutex_;
    std::condition_variable handedIn_;
    std::vector<std::string> text_;
    std::vector<bool> ready_;
    size_t next_ = 0;   // the first line not printed
    size_t failureAt_;  // position of the first failure (SIZE_MAX: none)
    Failure failure_;
    FILE* out_;
    FILE* err_;
};
