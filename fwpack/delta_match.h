// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Approximate matches of new bytes against old ones, for the bytes of an item that no base block
// holds whole: a rebuilt program keeps most of its code, but the addresses in it move, so exact
// matches end every few bytes while the same stretch of old bytes, with a few bytes changed,
// still covers the new ones. Each match is stored as its byte differences (mostly zero, which
// compress well). The old bytes are indexed once by a suffix array (libdivsufsort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A stretch of the new bytes that differs from the old bytes at `oldAt` in a few bytes only.
struct ApproximateMatch {
    uint64_t newAt = 0, length = 0, oldAt = 0;
};

// The old bytes and their suffix array: five bytes of memory per old byte.
class MatchIndex {
public:
    // The most old bytes an index holds (the suffix array's positions are 32-bit).
    static constexpr uint64_t kMaxBytes = uint64_t{1} << 31;

    // Sorts the suffixes of `old` (at most kMaxBytes bytes). false with the reason when memory
    // runs out.
    bool build(std::vector<uint8_t> old, std::string* error);
    const std::vector<uint8_t>& old() const { return old_; }

    // The approximate matches that cover `data`, in order; the bytes between them match nothing
    // well enough to be worth a difference.
    std::vector<ApproximateMatch> matches(const uint8_t* data, size_t n) const;

private:
    // The longest exact match of data[0, n) with a suffix of the old bytes: its length, and where.
    size_t longest(const uint8_t* data, size_t n, size_t* at) const;

    std::vector<uint8_t> old_;
    std::vector<int32_t> suffixes_;
};
