// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Reading a version 1 transfer list: a small state machine over its characters, so that a list
// of any length is checked in constant memory beside its ranges.
#include "blocksieve/blocksieve_list.h"

namespace {

constexpr size_t kMaxHeadLine = 64;  // lines 1 to 3 are short; anything longer is not the format

// A decimal number of at most kMaxBlocks, the whole of `s`.
bool parse_number(const std::string& s, uint64_t* value) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
        if (v > ListParser::kMaxBlocks) return false;  // before it could wrap
    }
    *value = v;
    return true;
}

std::string str(uint64_t v) { return std::to_string(v); }

}  // namespace

bool ListParser::fail(const std::string& what) {
    failed_ = true;
    error_ = what;
    return false;
}

bool ListParser::feed(const char* text, size_t n) {
    if (failed_) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!take(text[i])) return false;
    }
    return true;
}

bool ListParser::finish() {
    if (failed_) return false;
    // The last line feed may be missing.
    if (line_ < 5 && head_.empty()) return fail("the list ends here (four lines expected)");
    if (line_ < 5) return end_line() && finish();
    return true;
}

bool ListParser::take(char ch) {
    if (ch == '\n') return end_line();
    if (line_ > 4) return fail("text after the new line");
    if (line_ < 4 || head_.size() < 4) {
        if (head_.size() >= kMaxHeadLine) return fail("line too long");
        head_ += ch;
        if (line_ == 4 && head_.size() == 4 && head_ != "new ") return fail("expected new COUNT,START,END,...");
        return true;
    }
    if (ch == ',') return new_field_done();
    if (ch < '0' || ch > '9') return fail("expected new COUNT,START,END,...");
    if (number_ > (kMaxBlocks - static_cast<uint64_t>(ch - '0')) / 10) return fail("number too large");
    number_ = number_ * 10 + static_cast<uint64_t>(ch - '0');
    ++digits_;
    return true;
}

bool ListParser::end_line() {
    if (line_ > 4) return fail("text after the new line");
    if (line_ < 4) {
        if (!head_line_done()) return false;
        head_.clear();
        ++line_;
        return true;
    }
    if (head_.size() < 4) return fail("expected new COUNT,START,END,...");
    if (!new_field_done()) return false;
    if (fields_ - 1 != count_) {
        return fail("the count " + str(count_) + " does not match the " + str(fields_ - 1) + " numbers after it");
    }
    if (blocksListed_ != list_.dataBlocks) {
        return fail("the ranges hold " + str(blocksListed_) + " blocks, line 2 says " + str(list_.dataBlocks));
    }
    ++line_;
    return true;
}

bool ListParser::head_line_done() {
    uint64_t v = 0;
    if (line_ == 1) {
        if (!parse_number(head_, &v)) return fail("not a version number");
        if (v != 1) return fail("version " + str(v) + " is not supported (only version 1)");
        return true;
    }
    if (line_ == 2) {
        if (!parse_number(head_, &list_.dataBlocks)) return fail("not a block count");
        return true;
    }
    if (head_.rfind("erase 2,0,", 0) != 0 || !parse_number(head_.substr(10), &list_.totalBlocks)) {
        return fail("expected erase 2,0,TOTAL_BLOCKS");
    }
    return true;
}

// A number of the new line is complete: the count, or the start or end of a range.
bool ListParser::new_field_done() {
    if (digits_ == 0) return fail("expected new COUNT,START,END,...");
    const uint64_t v = number_;
    number_ = 0;
    digits_ = 0;
    const uint64_t field = fields_++;
    if (field == 0) {
        if (v % 2 != 0) return fail("the count " + str(v) + " is odd (two numbers a range)");
        count_ = v;
        return true;
    }
    if (field > count_) return fail("more numbers than the count " + str(count_));
    const uint64_t range = (field + 1) / 2;  // from 1
    if (field % 2 == 1) {
        if (!list_.ranges.empty() && v < list_.ranges.back().end) {
            return fail("range " + str(range) + " starts at " + str(v) + ", before the end of the range before it");
        }
        list_.ranges.push_back({v, v});
        return true;
    }
    BlockRange& r = list_.ranges.back();
    if (v <= r.start) return fail("range " + str(range) + " (" + str(r.start) + "," + str(v) + ") is empty");
    if (v > list_.totalBlocks) {
        return fail("range " + str(range) + " ends at " + str(v) + ", past the " + str(list_.totalBlocks) +
                    " blocks of the erase range");
    }
    r.end = v;
    blocksListed_ += v - r.start;
    return true;
}
