// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 (FIPS 180-1) with a portable and a SHA-extensions kernel, and the 48-byte digest record
// ("sha1sum " and 40 lowercase hex digits) that a VERIFY entry carries.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_context {
    uint32_t total[2];   // bytes hashed so far: low, high
    uint32_t state[5];   // chaining words
    uint8_t buffer[64];  // partial block
};

extern const uint8_t sha1_padding[64];

void sha1_starts(sha1_context* ctx);
// A length of 0 or less leaves the context unchanged.
void sha1_update(sha1_context* ctx, const uint8_t* input, int32_t length);
void sha1_finish(sha1_context* ctx, uint8_t digest[20]);
// Compresses one 64-byte block into ctx->state.
void sha1_process(sha1_context* ctx, const uint8_t data[64]);

// Feeds `n` zero bytes (no buffer needed from the caller).
void sha1_update_zeros(sha1_context* ctx, uint64_t n);

// Block kernels: compress `blocks` consecutive 64-byte blocks into state.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, size_t blocks);  // needs sha1_have_shani()
bool sha1_have_shani();
const char* sha1_kernel_name();

// Formats a 20-byte digest as the 48-character record plus a NUL.
void sha1_format_record(const uint8_t digest[20], char record[49]);

// Digest record of the file at `path` into `record` (at least 49 bytes, NUL-terminated).
// 0 on success; -1, 475, 482, 489 or 504 on failure, with its message; `record` untouched then.
int gen_sha1sum_verify(const char* path, char* record);
