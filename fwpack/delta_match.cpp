// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The approximate-match scan. It walks the new bytes looking for an exact match in the old ones
// (the suffix array's longest); a match that the current alignment (new position plus the last
// match's offset) does not already explain starts a new alignment. Each alignment is then
// stretched forward and backward for as long as more than half of its bytes agree, and the bytes
// between two alignments that neither explains are left as literals.
#include "fwpack/delta_match.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

// How many more bytes an exact match must agree on than the current alignment before it starts
// a new one: fewer do not pay for the run that a new alignment costs (8, 12, 16 and 24 were tried
// on a rebuilt program: 12 stores the least).
constexpr int64_t kBetterBy = 12;
// After this many places in a row with no exact match longer than that, the scan steps one more
// byte at a time, up to kLongestStep: random-looking bytes cost a search every 64 bytes, not every
// byte.
constexpr int64_t kMissesPerStep = 32, kLongestStep = 64;

size_t common_prefix(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    const size_t n = std::min(an, bn);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Where the scan stands: the last alignment's start in the new and the old bytes.
struct Alignment {
    int64_t newAt = 0, oldAt = 0;
};

// How far the alignment at `from` reaches forward, short of `limit`: the length that leaves the
// most agreeing bytes over disagreeing ones.
int64_t stretch_forward(const uint8_t* nw, const uint8_t* old, int64_t oldSize, Alignment from, int64_t limit) {
    int64_t agree = 0, best = 0, bestLength = 0;
    for (int64_t i = 0; from.newAt + i < limit && from.oldAt + i < oldSize;) {
        if (old[from.oldAt + i] == nw[from.newAt + i]) ++agree;
        ++i;
        if (agree * 2 - i > best * 2 - bestLength) {
            best = agree;
            bestLength = i;
        }
    }
    return bestLength;
}

// The same backward from the new match at (scan, pos), not past `floor` in the new bytes.
int64_t stretch_backward(const uint8_t* nw, const uint8_t* old, int64_t scan, int64_t pos, int64_t floor) {
    int64_t agree = 0, best = 0, bestLength = 0;
    for (int64_t i = 1; scan - i >= floor && pos >= i; ++i) {
        if (old[pos - i] == nw[scan - i]) ++agree;
        if (agree * 2 - i > best * 2 - bestLength) {
            best = agree;
            bestLength = i;
        }
    }
    return bestLength;
}

// Where two stretches that overlap in the new bytes meet: the split that keeps the most agreeing
// bytes. Returns how many of the overlap the first keeps.
int64_t split_overlap(const uint8_t* nw, const uint8_t* old, Alignment first, int64_t firstLength, Alignment second,
                      int64_t overlap) {
    int64_t score = 0, best = 0, kept = 0;
    for (int64_t i = 0; i < overlap; ++i) {
        const int64_t a = first.newAt + firstLength - overlap + i, b = second.newAt + i;
        if (nw[a] == old[first.oldAt + firstLength - overlap + i]) ++score;
        if (nw[b] == old[second.oldAt + i]) --score;
        if (score > best) {
            best = score;
            kept = i + 1;
        }
    }
    return kept;
}

}  // namespace

bool MatchIndex::build(std::vector<uint8_t> old, std::string* error) {
    if (old.size() > kMaxBytes) {
        *error = "more old bytes than a match index holds";
        return false;
    }
    old_ = std::move(old);
    try {
        suffixes_.assign(std::max<size_t>(old_.size(), 1), 0);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for the suffix array";
        return false;
    }
    if (!old_.empty() && divsufsort(old_.data(), suffixes_.data(), static_cast<saidx_t>(old_.size())) != 0) {
        *error = "not enough memory to sort the suffixes";
        return false;
    }
    return true;
}

size_t MatchIndex::longest(const uint8_t* data, size_t n, size_t* at) const {
    const uint8_t* old = old_.data();
    const size_t size = old_.size();
    size_t lo = 0, hi = suffixes_.size() - 1;
    while (hi - lo >= 2) {
        const size_t mid = lo + (hi - lo) / 2;
        const size_t p = static_cast<size_t>(suffixes_[mid]);
        if (std::memcmp(old + p, data, std::min(size - p, n)) < 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const size_t a = static_cast<size_t>(suffixes_[lo]), b = static_cast<size_t>(suffixes_[hi]);
    const size_t la = common_prefix(old + a, size - a, data, n), lb = common_prefix(old + b, size - b, data, n);
    *at = la >= lb ? a : b;
    return std::max(la, lb);
}

std::vector<ApproximateMatch> MatchIndex::matches(const uint8_t* nw, size_t size) const {
    std::vector<ApproximateMatch> out;
    if (old_.empty()) return out;
    const uint8_t* old = old_.data();
    const int64_t n = static_cast<int64_t>(size), oldSize = static_cast<int64_t>(old_.size());
    int64_t scan = 0, length = 0, pos = 0, offset = 0;  // offset: the last alignment's old minus new position
    Alignment last;
    while (scan < n) {
        // Scan on until an exact match agrees clearly better than the last alignment does.
        int64_t score = 0, counted = scan += length;
        for (int64_t misses = 0; scan < n;) {
            size_t at = 0;
            length = static_cast<int64_t>(longest(nw + scan, static_cast<size_t>(n - scan), &at));
            pos = static_cast<int64_t>(at);
            for (; counted < scan + length; ++counted)
                if (counted + offset < oldSize && old[counted + offset] == nw[counted]) ++score;
            if ((length == score && length != 0) || length > score + kBetterBy) break;
            // Where nothing matches (new code, compressed data), look at ever fewer places: a
            // match found later is stretched backward over what was passed.
            misses = length <= kBetterBy ? misses + 1 : 0;
            const int64_t step = 1 + std::min(misses / kMissesPerStep, kLongestStep - 1);
            for (const int64_t end = std::min(n, scan + step); scan < end; ++scan)
                if (scan < counted && scan + offset < oldSize && old[scan + offset] == nw[scan]) --score;
            counted = std::max(counted, scan);
        }
        if (length == score && scan != n) continue;  // the last alignment goes on
        int64_t forward = stretch_forward(nw, old, oldSize, last, scan);
        int64_t backward = scan < n ? stretch_backward(nw, old, scan, pos, last.newAt) : 0;
        const Alignment next{scan - backward, pos - backward};
        if (last.newAt + forward > next.newAt) {
            const int64_t overlap = last.newAt + forward - next.newAt;
            const int64_t kept = split_overlap(nw, old, last, forward, next, overlap);
            forward += kept - overlap;
            backward -= kept;
        }
        if (forward > 0)
            out.push_back(
                {static_cast<uint64_t>(last.newAt), static_cast<uint64_t>(forward), static_cast<uint64_t>(last.oldAt)});
        last = {scan - backward, pos - backward};
        offset = pos - scan;
    }
    return out;
}
