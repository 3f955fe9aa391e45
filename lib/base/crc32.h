// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum: reflected CRC-32 (polynomial 0xEDB88320) kept as a raw register, started
// at 0xFFFFFFFF and never inverted at the end, so a value is the complement of the common CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr uint32_t CRC_INIT = 0xFFFFFFFFu;

// Builds the 256-entry byte table of the reflected polynomial (the per-byte kernel below uses it;
// the fast kernels have tables of their own).
void init_crc_table(uint32_t table[256]);

// Advances the raw register over `len` bytes (no inversion before or after) with the fastest
// kernel this CPU supports, chosen once from CPUID.
uint32_t crc32(uint32_t reg, const void* buf, size_t len);

// The individual kernels, callable directly so that each can be tested on any CPU that runs it.
// All give the same register for any length and any alignment of `buf`; the two carry-less
// multiply kernels must only be called when the matching crc32_have_*() is true.
// One table step per byte: the checksum in its plain form, the reference of the fast kernels in the
// tests and the benchmarks (crc32() never picks it).
uint32_t crc32_bytewise(uint32_t reg, const void* buf, size_t len);
uint32_t crc32_slice16(uint32_t reg, const void* buf, size_t len);  // portable slicing-by-16
uint32_t crc32_pclmul(uint32_t reg, const void* buf, size_t len);   // needs crc32_have_pclmul()
uint32_t crc32_vpclmul(uint32_t reg, const void* buf, size_t len);  // needs crc32_have_vpclmul()
bool crc32_have_pclmul();
bool crc32_have_vpclmul();
// The kernel crc32() dispatches to: how the dispatch's test and the benchmarks tell which one runs.
const char* crc32_kernel_name();

// Register after `n` zero bytes, in O(log n).
uint32_t crc32_zeros(uint32_t reg, uint64_t n);
// Checksum of A followed by B, from the checksums of A and of B (both started at CRC_INIT)
// and the length of B, in O(log lenB).
uint32_t crc32_combine(uint32_t crcA, uint32_t crcB, uint64_t lenB);
