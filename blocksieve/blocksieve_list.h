// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The version 1 block transfer list: written from the sieve's runs, and read back (as a stream
// of text, checked line by line) for a rebuild.
//
//   1
//   DATA_BLOCKS
//   erase 2,0,TOTAL_BLOCKS
//   new COUNT,START,END,...     (COUNT numbers: ranges of blocks, END exclusive)
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocksieve/blocksieve_sieve.h"

// The list's text for an image of `totalBlocks` blocks whose data blocks form `runs`, handed to
// `put` in pieces of about 256 KiB; false when `put` fails.
template <class Put>
bool write_transfer_list(uint64_t dataBlocks, uint64_t totalBlocks, const std::vector<Run>& runs, Put&& put);

// A range of blocks [start, end).
struct BlockRange {
    uint64_t start;
    uint64_t end;
};

struct TransferList {
    uint64_t dataBlocks = 0;
    uint64_t totalBlocks = 0;
    std::vector<BlockRange> ranges;
};

// Checks a version 1 list as its text arrives: the version, the counts, the erase range, and the
// new ranges (in bounds, in order, apart, as many as their count says, holding the data block
// count). Only the ranges are kept.
class ListParser {
public:
    // Blocks beyond this would put an image's size past what a file offset holds.
    static constexpr uint64_t kMaxBlocks = (uint64_t{1} << 51) - 1;

    // false at the first fault; error() then says what and line() where.
    bool feed(const char* text, size_t n);
    // The end of the text: false when the list is incomplete.
    bool finish();
    const std::string& error() const { return error_; }
    unsigned line() const { return line_; }
    const TransferList& list() const { return list_; }

private:
    bool take(char ch);
    bool end_line();
    bool head_line_done();
    bool new_field_done();
    bool fail(const std::string& what);

    TransferList list_;
    unsigned line_ = 1;  // the line being read, from 1
    std::string head_;   // the text of line 1 to 3, or "new " of line 4
    // Line 4, past "new ": the number being read and the numbers done.
    uint64_t number_ = 0;
    size_t digits_ = 0;
    uint64_t fields_ = 0;  // numbers done, the count included
    uint64_t count_ = 0;
    uint64_t blocksListed_ = 0;
    bool failed_ = false;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------

template <class Put>
bool write_transfer_list(uint64_t dataBlocks, uint64_t totalBlocks, const std::vector<Run>& runs, Put&& put) {
    constexpr size_t kFlushAt = size_t{256} << 10;
    std::string text;
    text.reserve(kFlushAt + 64);
    auto number = [&](uint64_t v) {
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    };
    text += "1\n";
    number(dataBlocks);
    text += "\nerase 2,0,";
    number(totalBlocks);
    text += "\nnew ";
    number(runs.size() * 2);
    for (const Run& r : runs) {
        text += ',';
        number(r.runStart);
        text += ',';
        number(r.runStart + r.runLength);
        if (text.size() >= kFlushAt) {
            if (!put(text.data(), text.size())) return false;
            text.clear();
        }
    }
    text += '\n';
    return put(text.data(), text.size());
}
