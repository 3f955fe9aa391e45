// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The packer's ordered printer.
#include "fwpack/voraImage_pack_printer.h"

#include <cstdint>

#include "base/progress.h"

OrderedPrinter::OrderedPrinter(size_t lines, FILE* out, FILE* err)
    : text_(lines), ready_(lines, false), failureAt_(SIZE_MAX), out_(out), err_(err) {}

void OrderedPrinter::set(size_t line, std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_[line] = std::move(text);
        ready_[line] = true;
    }
    handedIn_.notify_all();
}

void OrderedPrinter::fail(size_t position, Failure failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(position, std::move(failure));
    }
    handedIn_.notify_all();
}

void OrderedPrinter::set_then_fail(size_t line, std::string text, Failure failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_[line] = std::move(text);
        ready_[line] = true;
        fail_locked(line + 1, std::move(failure));
    }
    handedIn_.notify_all();
}

void OrderedPrinter::fail_locked(size_t position, Failure failure) {
    if (position >= failureAt_) return;
    failureAt_ = position;
    failure_ = std::move(failure);
}

bool OrderedPrinter::failed_before(size_t line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failureAt_ <= line;
}

void OrderedPrinter::print_locked() {
    const size_t start = next_;
    while (next_ < ready_.size() && next_ < failureAt_ && ready_[next_]) ++next_;
    if (next_ == start) return;
    const bool shown = !quiet();
    if (shown) progress_clear();
    for (size_t i = start; i < next_; ++i) {
        if (shown) std::fputs(text_[i].c_str(), out_);
        std::string().swap(text_[i]);  // printed (or, when quiet, passed) lines hold no memory
    }
}

void OrderedPrinter::print_ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    print_locked();
}

bool OrderedPrinter::finish(const std::function<void(size_t line)>& waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        print_locked();
        if (failureAt_ <= next_) {
            // Everything before the failure is out first, on its own stream.
            report(failure_, out_, err_);
            return false;
        }
        if (next_ == ready_.size()) return true;
        // What is printed so far is seen now, not only when the wait is over.
        std::fflush(out_);
        if (waiting) {
            const size_t line = next_;
            lock.unlock();
            waiting(line);
            lock.lock();
        }
        handedIn_.wait(lock, [&] { return failureAt_ <= next_ || ready_[next_]; });
    }
}
