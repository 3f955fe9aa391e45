// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What the maker and the builder of pieces share: the runs of a build stream, the layout of a
// matched piece's stream, and the memory that decoding a zstd frame holds.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "image/delta_format.h"

// Run kinds. A build piece's runs frame holds literals with their bytes; a matched piece's runs
// frame holds the runs alone, its literals and differences coming from frames of their own.
inline constexpr uint8_t kRunLiteral = 0, kRunCopy = 1, kRunZeros = 2, kRunAdd = 3, kRunEarlier = 4;
inline constexpr size_t kRunHeader = 9;             // kind, length
inline constexpr size_t kRunHeaderWithOffset = 17;  // kind, length, offset in the base item
inline bool run_from_base(uint8_t kind) { return kind == kRunCopy || kind == kRunAdd; }

// A matched piece's runs are compact: the kind, the length as a varint (LEB128: seven bits a byte,
// lowest first, the high bit set on all but the last byte), and for a copy or an add the offset as
// a varint of its distance from where the previous copy or add ended (zigzag: 2d for d >= 0,
// -2d - 1 below), which for a rebuilt program's matches is small. A copy of an earlier region of
// the new image (a matched piece's run 4) gives its offset in the new image as a varint.
inline constexpr size_t kVarintMax = 10;
inline constexpr size_t kCompactRunMax = 1 + 2 * kVarintMax;
inline size_t put_varint(uint8_t* out, uint64_t v) {
    size_t n = 0;
    for (; v >= 0x80; v >>= 7) out[n++] = static_cast<uint8_t>(v | 0x80);
    out[n++] = static_cast<uint8_t>(v);
    return n;
}
// The varint at p[0, n): its bytes, 0 while it is incomplete, SIZE_MAX when it is no varint of 64 bits.
inline size_t get_varint(const uint8_t* p, size_t n, uint64_t* v) {
    *v = 0;
    for (size_t i = 0; i < n && i < kVarintMax; ++i) {
        if (i == kVarintMax - 1 && p[i] > 1) return SIZE_MAX;
        *v |= uint64_t{p[i] & 0x7Fu} << (7 * i);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return n >= kVarintMax ? SIZE_MAX : 0;
}
inline uint64_t zigzag(int64_t d) { return d >= 0 ? uint64_t(d) << 1 : ((uint64_t(-(d + 1))) << 1) | 1; }
inline int64_t unzigzag(uint64_t z) { return z & 1 ? -int64_t(z >> 1) - 1 : int64_t(z >> 1); }

// A matched piece's stream, after its map frame: the lengths (u64 each) of its runs frame and of
// its differences frame; its literals frame takes the rest.
inline constexpr size_t kFrameLengths = 16;

inline constexpr int kMinWindowLog = 10;  // the smallest window zstd has
inline constexpr int kMaxWindowLog = 30;

// What applying holds beside the index and the pieces' own needs: the body's chunks (one per
// stream read at once, at most three), the read blocks of the base, the decoders' output blocks.
inline constexpr uint64_t kApplyBuffers = uint64_t{5} << 20;
// What one zstd decoder holds beside its window: its context and its block buffers.
inline constexpr uint64_t kDecoderOverhead = uint64_t{512} << 10;

inline uint64_t blocks_of(uint64_t length) { return (length + kDeltaBlock - 1) / kDeltaBlock; }
inline uint64_t block_length(uint64_t block, uint64_t length) {
    return std::min<uint64_t>(kDeltaBlock, length - block * kDeltaBlock);
}
inline int floor_log2(uint64_t v) { return v ? 63 - std::countl_zero(v) : 0; }
inline int ceil_log2(uint64_t v) { return v > 1 ? 64 - std::countl_zero(v - 1) : 0; }
