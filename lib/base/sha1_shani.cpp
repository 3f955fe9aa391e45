// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 block kernel on the x86 SHA extensions, and the CPU test that lets the streaming
// interface choose it.
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "base/sha1.h"

#define SHA1_SHANI_TARGET __attribute__((target("sha,sse4.1")))

bool sha1_have_shani() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

namespace {

// Four of the 80 steps, g = 0..19. Two E registers alternate: one carries E into this group's
// sha1rnds4, the other saves A for the next group's sha1nexte. The message schedule runs three
// groups ahead: msg1, xor and msg2 on the vector that group g + 1, g + 2 or g + 3 will use.
template <int g>
SHA1_SHANI_TARGET __attribute__((always_inline)) inline void sha1_group(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                        __m128i m[4], const uint8_t* data,
                                                                        __m128i byteswap) {
    __m128i& e_in = (g % 2 == 0) ? e0 : e1;
    __m128i& e_out = (g % 2 == 0) ? e1 : e0;
    if constexpr (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteswap);
    }
    if constexpr (g == 0) {
        e_in = _mm_add_epi32(e_in, m[0]);
    } else {
        e_in = _mm_sha1nexte_epu32(e_in, m[g % 4]);
    }
    e_out = abcd;
    if constexpr (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, g / 5);
    if constexpr (g >= 1 && g <= 16) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[g % 4]);
    if constexpr (g >= 2 && g <= 17) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[g % 4]);
}

template <int... g>
SHA1_SHANI_TARGET __attribute__((always_inline)) inline void sha1_all_groups(std::integer_sequence<int, g...>,
                                                                             __m128i& abcd, __m128i& e0, __m128i& e1,
                                                                             __m128i m[4], const uint8_t* data,
                                                                             __m128i byteswap) {
    (sha1_group<g>(abcd, e0, e1, m, data, byteswap), ...);
}

}  // namespace

SHA1_SHANI_TARGET void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, size_t blocks) {
    const __m128i byteswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // Lanes high to low: A B C D, and E in the high lane of its register.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;
    __m128i m[4];

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e_saved = e0;
        sha1_all_groups(std::make_integer_sequence<int, 20>{}, abcd, e0, e1, m, data, byteswap);
        e0 = _mm_sha1nexte_epu32(e0, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
