// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The carry-less multiply kernels of the image checksum: 128-bit lanes of the message are folded
// forward with PCLMULQDQ (xmm) or VPCLMULQDQ (ymm) until one lane is left, which a Barrett step
// reduces to the register; the last bytes of a partial lane go through the table kernel.
//
// Lane convention: sixteen message bytes loaded little-endian into a 128-bit lane put the
// coefficient of x^(127 - j) at bit j (the first message bit is the highest power). The low
// quadword H holds x^127..x^64 and the high quadword L holds x^63..x^0. A multiplier constant
// holds the coefficient of x^i at bit 32 - i (33 bits); with it a carry-less product of a
// quadword and the constant C lands in lane form as quadword * C * x^32.
#include <immintrin.h>

#include <array>

#include "base/crc32.h"

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// x^e mod P in the reflected 32-bit form (bit 31 - i holds the coefficient of x^i).
consteval uint32_t xpow_mod(unsigned e) {
    uint32_t r = 0x80000000u;
    while (e-- != 0) r = (r >> 1) ^ ((r & 1u) ? kPoly : 0u);
    return r;
}

// x^e mod P as a multiplier constant (coefficient of x^i at bit 32 - i).
consteval uint64_t mul_const(unsigned e) { return uint64_t{xpow_mod(e)} << 1; }

// Moving a lane X = H x^64 + L forward by d bits means replacing X x^d by H x^(64+d) + L x^d, each
// part mod P; with the x^32 of the product that needs x^(d+32) for H and x^(d-32) for L.
struct FoldConst {
    uint64_t lo;  // multiplies the low quadword H
    uint64_t hi;  // multiplies the high quadword L
};

consteval FoldConst fold_const(unsigned bits) { return {mul_const(bits + 32), mul_const(bits - 32)}; }

// Every constant is made at compile time (consteval), never inside a kernel: kFoldBy[j] moves a
// lane forward by j lanes (128 j bits).
constexpr unsigned kMaxFoldLanes = 16;

consteval std::array<FoldConst, kMaxFoldLanes + 1> make_fold_table() {
    std::array<FoldConst, kMaxFoldLanes + 1> t{};
    for (unsigned j = 1; j <= kMaxFoldLanes; ++j) t[j] = fold_const(128 * j);
    return t;
}

constexpr std::array<FoldConst, kMaxFoldLanes + 1> kFoldBy = make_fold_table();
constexpr uint64_t kMul96 = mul_const(96);
constexpr uint64_t kMul64 = mul_const(64);

// Barrett reduction of a 64-bit polynomial modulo P: mu = floor(x^64 / P) and P itself, both
// as multiplier constants.
consteval uint32_t reverse_bits(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1u);
    return r;
}

consteval uint64_t barrett_mu() {
    const uint64_t p = (uint64_t{1} << 32) | reverse_bits(kPoly);  // P with x^i at bit i
    uint64_t rem = uint64_t{reverse_bits(kPoly)} << 32;            // x^64 - x^32 P
    uint64_t q = uint64_t{1} << 32;
    for (int i = 63; i >= 32; --i) {
        if ((rem >> i) & 1u) {
            q |= uint64_t{1} << (i - 32);
            rem ^= p << (i - 32);
        }
    }
    uint64_t r = 0;  // x^i at bit 32 - i
    for (int i = 0; i <= 32; ++i) r |= ((q >> i) & 1u) << (32 - i);
    return r;
}

constexpr uint64_t kBarrettMu = barrett_mu();
constexpr uint64_t kBarrettPoly = (uint64_t{kPoly} << 1) | 1u;

// Cross-checks of the derivation against the published constants of this polynomial.
static_assert(mul_const(4 * 128 + 32) == 0x154442BD4u && mul_const(4 * 128 - 32) == 0x1C6E41596u);
static_assert(mul_const(128 + 32) == 0x1751997D0u && mul_const(128 - 32) == 0xCCAA009Eu);
static_assert(mul_const(64) == 0x163CD6124u);
static_assert(kBarrettMu == 0x1F7011641u && kBarrettPoly == 0x1DB710641u);

#define CRC_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define CRC_TARGET_VPCLMUL __attribute__((target("vpclmulqdq,pclmul,avx2,sse4.1")))
#define CRC_INLINE inline __attribute__((always_inline))

// Asking for the lines 2 KiB ahead of the fold keeps more memory reads in flight than the
// hardware prefetcher does on its own (about a quarter faster on buffers beyond the caches).
// A prefetch past the end of the buffer is harmless.
constexpr size_t kPrefetchDistance = 2048;

CRC_INLINE void prefetch_ahead(const unsigned char* p, size_t block) {
    const auto* ahead = reinterpret_cast<const char*>(p + kPrefetchDistance);
    for (size_t i = 0; i < block; i += 64) _mm_prefetch(ahead + i, _MM_HINT_T0);
}

CRC_TARGET_PCLMUL CRC_INLINE __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CRC_TARGET_PCLMUL CRC_INLINE __m128i const128(FoldConst k) {
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

CRC_TARGET_PCLMUL CRC_INLINE __m128i fold128(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The register of one lane X, computed as X x^32 mod P.
CRC_TARGET_PCLMUL CRC_INLINE uint32_t reduce128(__m128i x) {
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k96 = _mm_set_epi64x(0, static_cast<long long>(kMul96));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kMul64));
    const __m128i mu = _mm_set_epi64x(0, static_cast<long long>(kBarrettMu));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(kBarrettPoly));
    // Z = L x^64 + H (x^96 mod P) x^32 = X x^64 (mod P); Z = W x^32 with W in bits 0..95, and the
    // register is W mod P.
    __m128i z = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k96, 0x00));
    // W = Whi x^64 + Wlo with Whi in bits 0..31: U = Wlo + Whi (x^64 mod P), 64 bits in bits 0..63.
    __m128i u = _mm_xor_si128(_mm_srli_si128(z, 4), _mm_clmulepi64_si128(_mm_and_si128(z, mask32), k64, 0x00));
    // Barrett: q = floor(floor(U / x^32) mu / x^32) = floor(U / P); U + q P leaves the remainder
    // in bits 32..63.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(u, mask32), mu, 0x00);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(u, t), 1));
}

// Folds the remaining whole lanes into x, reduces, and runs the last len % 16 bytes through the
// table kernel.
CRC_TARGET_PCLMUL CRC_INLINE uint32_t finish128(__m128i x, const unsigned char* p, size_t len) {
    const __m128i k128 = const128(kFoldBy[1]);
    for (; len >= 16; p += 16, len -= 16) x = _mm_xor_si128(fold128(x, k128), load128(p));
    return crc32_slice16(reduce128(x), p, len);
}

CRC_TARGET_PCLMUL uint32_t pclmul_kernel(uint32_t reg, const unsigned char* p, size_t len) {
    constexpr size_t kLanes = 8;
    constexpr size_t kBlock = 16 * kLanes;
    static_assert(kLanes <= kMaxFoldLanes);
    if (len < 16) return crc32_slice16(reg, p, len);
    if (len < kBlock)
        return finish128(_mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg))), p + 16, len - 16);

    __m128i a[kLanes];
    for (size_t i = 0; i < kLanes; ++i) a[i] = load128(p + 16 * i);
    a[0] = _mm_xor_si128(a[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += kBlock;
    len -= kBlock;

    const __m128i k = const128(kFoldBy[kLanes]);
    for (; len >= kBlock; p += kBlock, len -= kBlock) {
        prefetch_ahead(p, kBlock);
        for (size_t i = 0; i < kLanes; ++i) a[i] = _mm_xor_si128(fold128(a[i], k), load128(p + 16 * i));
    }

    // Lane i is (kLanes - 1 - i) lanes before the last one.
    __m128i x = a[kLanes - 1];
    for (size_t i = 0; i + 1 < kLanes; ++i) x = _mm_xor_si128(x, fold128(a[i], const128(kFoldBy[kLanes - 1 - i])));
    return finish128(x, p, len);
}

CRC_TARGET_VPCLMUL CRC_INLINE __m256i load256(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CRC_TARGET_VPCLMUL CRC_INLINE __m256i const256(FoldConst k) {
    const auto lo = static_cast<long long>(k.lo);
    const auto hi = static_cast<long long>(k.hi);
    return _mm256_set_epi64x(hi, lo, hi, lo);
}

CRC_TARGET_VPCLMUL CRC_INLINE __m256i fold256(__m256i y, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00), _mm256_clmulepi64_epi128(y, k, 0x11));
}

// Eight ymm accumulators (sixteen lanes, 256 bytes a round) keep enough products in flight to
// cover the multiply latency.
CRC_TARGET_VPCLMUL uint32_t vpclmul_kernel(uint32_t reg, const unsigned char* p, size_t len) {
    constexpr size_t kRegs = 8;
    constexpr size_t kBlock = 32 * kRegs;
    static_assert(2 * kRegs <= kMaxFoldLanes);
    if (len < kBlock) return pclmul_kernel(reg, p, len);

    __m256i y[kRegs];
    for (size_t i = 0; i < kRegs; ++i) y[i] = load256(p + 32 * i);
    y[0] = _mm256_xor_si256(y[0], _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(reg)));
    p += kBlock;
    len -= kBlock;

    const __m256i k = const256(kFoldBy[2 * kRegs]);
    for (; len >= kBlock; p += kBlock, len -= kBlock) {
        prefetch_ahead(p, kBlock);
        for (size_t i = 0; i < kRegs; ++i) y[i] = _mm256_xor_si256(fold256(y[i], k), load256(p + 32 * i));
    }

    // Register i is (kRegs - 1 - i) registers before the last one; then whole 32-byte pairs.
    __m256i acc = y[kRegs - 1];
    for (size_t i = 0; i + 1 < kRegs; ++i)
        acc = _mm256_xor_si256(acc, fold256(y[i], const256(kFoldBy[2 * (kRegs - 1 - i)])));
    const __m256i k256 = const256(kFoldBy[2]);
    for (; len >= 32; p += 32, len -= 32) acc = _mm256_xor_si256(fold256(acc, k256), load256(p));

    const __m128i x =
        _mm_xor_si128(fold128(_mm256_castsi256_si128(acc), const128(kFoldBy[1])), _mm256_extracti128_si256(acc, 1));
    return finish128(x, p, len);
}

}  // namespace

uint32_t crc32_pclmul(uint32_t reg, const void* buf, size_t len) {
    return pclmul_kernel(reg, static_cast<const unsigned char*>(buf), len);
}

uint32_t crc32_vpclmul(uint32_t reg, const void* buf, size_t len) {
    return vpclmul_kernel(reg, static_cast<const unsigned char*>(buf), len);
}
