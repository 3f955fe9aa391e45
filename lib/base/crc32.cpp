// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum: the byte table, the portable kernels, zero runs and combination, and the
// run-time choice of the fastest kernel. The carry-less multiply kernels are in crc32_fold.cpp.
#include "base/crc32.h"

#include <cpuid.h>

#include <array>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the word kernels read little-endian words");

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// Register after one byte, starting from register i with the byte zero: the table entry of i.
constexpr uint32_t table_entry(uint32_t i) {
    for (int k = 0; k < 8; ++k) i = (i >> 1) ^ ((i & 1u) ? kPoly : 0u);
    return i;
}

// slice[k][b]: register after byte b followed by k zero bytes, from register 0. Sixteen bytes with
// the register folded into the first four are then one exclusive-or of sixteen look-ups.
using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr SliceTables make_slice_tables() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) t[0][i] = table_entry(i);
    for (size_t k = 1; k < 16; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr SliceTables kSlice = make_slice_tables();

// Polynomials modulo P in the reflected form: bit 31 - i holds the coefficient of x^i.
// Product modulo P: b is multiplied by x once per bit of a, from x^0 upwards.
constexpr uint32_t mul_mod(uint32_t a, uint32_t b) {
    uint32_t p = 0;
    for (int i = 0; i < 32; ++i) {
        if (a & (0x80000000u >> i)) p ^= b;
        b = (b >> 1) ^ ((b & 1u) ? kPoly : 0u);
    }
    return p;
}

// kX2n[k] = x^(2^k) mod P. A run of n bytes is x^(8n) = the product of kX2n[k + 3] over the bits k
// of n, so 67 entries cover every 64-bit length.
using PowerTable = std::array<uint32_t, 67>;

constexpr PowerTable make_power_table() {
    PowerTable t{};
    t[0] = 0x40000000u;  // x
    for (size_t k = 1; k < t.size(); ++k) t[k] = mul_mod(t[k - 1], t[k - 1]);
    return t;
}

constexpr PowerTable kX2n = make_power_table();

const uint32_t* byte_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        init_crc_table(t.data());
        return t;
    }();
    return table.data();
}

struct CpuFeatures {
    bool pclmul = false;   // PCLMULQDQ and SSE4.1
    bool vpclmul = false;  // VPCLMULQDQ and AVX2 with the ymm state enabled by the system
};

CpuFeatures detect_cpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool pclmul = (c & bit_PCLMUL) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    f.pclmul = pclmul && sse41;

    bool ymm_state = false;
    if (osxsave && avx) {
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm_state = (lo & 0x6u) == 0x6u;  // the system saves xmm and ymm state
    }
    if (ymm_state && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        const bool avx2 = (b & bit_AVX2) != 0;
        const bool vpclmul = (c & bit_VPCLMULQDQ) != 0;
        f.vpclmul = f.pclmul && avx2 && vpclmul;
    }
    return f;
}

const CpuFeatures& cpu() {
    static const CpuFeatures f = detect_cpu();
    return f;
}

using Kernel = uint32_t (*)(uint32_t, const void*, size_t);

struct KernelChoice {
    Kernel fn;
    const char* name;
};

const KernelChoice& chosen_kernel() {
    static const KernelChoice choice = crc32_have_vpclmul()  ? KernelChoice{crc32_vpclmul, "vpclmul"}
                                       : crc32_have_pclmul() ? KernelChoice{crc32_pclmul, "pclmul"}
                                                             : KernelChoice{crc32_slice16, "slice16"};
    return choice;
}

}  // namespace

void init_crc_table(uint32_t table[256]) {
    for (uint32_t i = 0; i < 256; ++i) table[i] = table_entry(i);
}

uint32_t crc32_bytewise(uint32_t reg, const void* buf, size_t len) {
    const uint32_t* table = byte_table();
    const auto* p = static_cast<const unsigned char*>(buf);
    for (size_t i = 0; i < len; ++i) reg = table[(reg ^ p[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

uint32_t crc32_slice16(uint32_t reg, const void* buf, size_t len) {
    const auto& t = kSlice;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len >= 16) {
        uint32_t w[4];
        std::memcpy(w, p, sizeof w);
        w[0] ^= reg;
        reg = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t row = 15 - 4 * k;
            reg ^= t[row][w[k] & 0xFFu] ^ t[row - 1][(w[k] >> 8) & 0xFFu] ^ t[row - 2][(w[k] >> 16) & 0xFFu] ^
                   t[row - 3][w[k] >> 24];
        }
        p += 16;
        len -= 16;
    }
    for (size_t i = 0; i < len; ++i) reg = t[0][(reg ^ p[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

bool crc32_have_pclmul() { return cpu().pclmul; }
bool crc32_have_vpclmul() { return cpu().vpclmul; }
const char* crc32_kernel_name() { return chosen_kernel().name; }

uint32_t crc32(uint32_t reg, const void* buf, size_t len) { return chosen_kernel().fn(reg, buf, len); }

// The raw update is linear: after n more bytes the register is reg * x^(8n) + M * x^32 (mod P) for
// the n bytes M, so a zero run only multiplies the register by x^(8n).
uint32_t crc32_zeros(uint32_t reg, uint64_t n) {
    for (size_t k = 3; n != 0; n >>= 1, ++k)
        if (n & 1u) reg = mul_mod(kX2n[k], reg);
    return reg;
}

// crc(A B) = crcA * x^(8 lenB) + B * x^32 and crcB = INIT * x^(8 lenB) + B * x^32, so
// crc(A B) = crcB + (crcA + INIT) * x^(8 lenB) (mod P).
uint32_t crc32_combine(uint32_t crcA, uint32_t crcB, uint64_t lenB) {
    return crcB ^ crc32_zeros(crcA ^ CRC_INIT, lenB);
}
