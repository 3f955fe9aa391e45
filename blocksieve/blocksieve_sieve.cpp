// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The block sieve: zero test, run collection, and pieces of any length assembled into blocks
// (pieces that start on a block boundary are sieved where they lie).
#include "blocksieve/blocksieve_sieve.h"

#include <immintrin.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"

namespace {

// Most data blocks differ from zero in their first bytes, so both kernels test from the front in
// small steps.
bool block_is_zero_generic(const uint8_t* p) {
    for (uint64_t i = 0; i < BLOCK_SIZE; i += 64) {
        uint64_t w[8];
        memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    }
    return true;
}

__attribute__((target("avx2"))) bool block_is_zero_avx2(const uint8_t* p) {
    for (uint64_t i = 0; i < BLOCK_SIZE; i += 256) {
        const __m256i* v = reinterpret_cast<const __m256i*>(p + i);
        __m256i a = _mm256_or_si256(_mm256_loadu_si256(v + 0), _mm256_loadu_si256(v + 1));
        __m256i b = _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3));
        __m256i c = _mm256_or_si256(_mm256_loadu_si256(v + 4), _mm256_loadu_si256(v + 5));
        __m256i d = _mm256_or_si256(_mm256_loadu_si256(v + 6), _mm256_loadu_si256(v + 7));
        __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(all, all)) return false;
    }
    return true;
}

using block_is_zero_fn = bool (*)(const uint8_t*);

block_is_zero_fn choose_block_is_zero() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? block_is_zero_avx2 : block_is_zero_generic;
}

const block_is_zero_fn kBlockIsZero = choose_block_is_zero();

}  // namespace

bool block_is_zero(const uint8_t* block) { return kBlockIsZero(block); }

void print_block_counts(uint64_t dataBlocks, uint64_t zeroBlocks) {
    const uint64_t totalBlocks = dataBlocks + zeroBlocks;
    say(text_printf(kDataBlocksLine, dataBlocks, dataBlocks * 4) +
        text_printf(kZeroBlocksLine, zeroBlocks, zeroBlocks * 4) +
        text_printf(kTotalBlocksLine, totalBlocks, totalBlocks * 4));
}

bool Sieve::data(uint8_t* bytes, size_t n) {
    if (pendingLength_ > 0) {
        const size_t take = n < BLOCK_SIZE - pendingLength_ ? n : BLOCK_SIZE - pendingLength_;
        memcpy(pending_.data() + pendingLength_, bytes, take);
        pendingLength_ += take;
        bytes += take;
        n -= take;
        if (pendingLength_ < BLOCK_SIZE) return true;
        pendingLength_ = 0;
        if (!sieve_blocks(pending_.data(), BLOCK_SIZE)) return false;
    }
    const size_t whole = n / BLOCK_SIZE * BLOCK_SIZE;
    if (whole > 0 && !sieve_blocks(bytes, whole)) return false;
    pendingLength_ = n - whole;
    memcpy(pending_.data(), bytes + whole, pendingLength_);
    return true;
}

bool Sieve::zeros(uint64_t n) {
    if (pendingLength_ > 0) {
        const size_t take = n < BLOCK_SIZE - pendingLength_ ? static_cast<size_t>(n) : BLOCK_SIZE - pendingLength_;
        memset(pending_.data() + pendingLength_, 0, take);
        pendingLength_ += take;
        n -= take;
        if (pendingLength_ < BLOCK_SIZE) return true;
        pendingLength_ = 0;
        if (!sieve_blocks(pending_.data(), BLOCK_SIZE)) return false;
    }
    add_zero_blocks(n / BLOCK_SIZE);
    pendingLength_ = static_cast<size_t>(n % BLOCK_SIZE);
    memset(pending_.data(), 0, pendingLength_);
    return true;
}

void Sieve::add_zero_blocks(uint64_t count) {
    if (count == 0) return;
    runOpen_ = false;
    zeroBlocks_ += count;
}

// Sieves whole blocks; the data blocks are moved together so that one write takes them all.
bool Sieve::sieve_blocks(uint8_t* blocks, size_t n) {
    size_t kept = 0;
    for (size_t at = 0; at < n; at += BLOCK_SIZE) {
        uint8_t* block = blocks + at;
        if (block_is_zero(block)) {
            add_zero_blocks(1);
            continue;
        }
        if (kept != at) memcpy(blocks + kept, block, BLOCK_SIZE);
        kept += BLOCK_SIZE;
        if (!runOpen_) {
            runs_.push_back({total_blocks(), 0});
            runOpen_ = true;
        }
        ++runs_.back().runLength;
        ++dataBlocks_;
    }
    return kept == 0 || out_.write(blocks, kept);
}
