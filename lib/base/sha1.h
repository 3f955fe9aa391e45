// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 (FIPS 180-1) with a portable and a SHA-extensions kernel, and the 48-byte digest record
// ("sha1sum " and 40 lowercase hex digits) that a VERIFY entry carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/data_reader.h"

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
// Compresses one 64-byte block into ctx->state. (Kept for the callers of the module's classic
// interface; the streaming functions above call the block kernels directly.)
void sha1_process(sha1_context* ctx, const uint8_t data[64]);

// Feeds `n` zero bytes (no buffer needed from the caller).
void sha1_update_zeros(sha1_context* ctx, uint64_t n);

// Block kernels: compress `blocks` consecutive 64-byte blocks into state.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, size_t blocks);  // needs sha1_have_shani()
bool sha1_have_shani();
const char* sha1_kernel_name();

// The digest record: this prefix, then the digest as 40 lowercase hex digits (48 characters).
inline constexpr char kDigestRecordPrefix[] = "sha1sum ";
inline constexpr size_t kDigestRecordPrefixLength = sizeof kDigestRecordPrefix - 1;
inline constexpr size_t kDigestRecordDigits = 40;

// Formats a 20-byte digest as the 48-character record plus a NUL.
void sha1_format_record(const uint8_t digest[20], char record[49]);

// The line that announces the record of the file at `path`: "gen sum for file PATH is [RECORD]".
std::string sha1_record_line(const char* path, const char* record);

// SHA-1 of [begin, end) of the open file `fd`, read by its data ranges through `reader` (holes
// hashed as zeros, without reading them). `progress`, when given, is told of each piece done and
// stops the read by returning false; `done`, when given, gets the offset reached. false when the
// read stopped: reader.failure() says why (kind `none`: progress stopped it).
bool sha1_of_span(DataReader& reader, int fd, uint64_t begin, uint64_t end, uint8_t digest[20],
                  const std::function<bool(uint64_t)>& progress = {}, uint64_t* done = nullptr);

// The outcome of making the digest record of a file whose size is already known.
struct Sha1FileRecord {
    int code = 0;         // 0; 475 empty file; 482 cannot open; 489 no buffer; 504 short or failed
                          // read; -1 when `progress` stopped the read
    std::string line;     // what gen_sha1sum_verify prints for this outcome (empty for -1)
    ReadFailure failure;  // for 504: how the read failed
};

// The digest record of the file at `path`, which holds `size` bytes, into `record` (49 bytes; left
// as it was on failure): the file is read by its data ranges, holes hashed as zeros. `progress`,
// when given, is told of each piece done and stops the read by returning false. With `checkSize`
// the file must still hold `size` bytes at the end (504 with a changed_size failure otherwise).
Sha1FileRecord sha1_file_record(const char* path, uint64_t size, char record[49],
                                const std::function<bool(uint64_t)>& progress = {}, bool checkSize = false);

// Digest record of the file at `path` into `record` (at least 49 bytes, NUL-terminated), with the
// line of its outcome on standard output. 0 on success; -1 (no status), 475, 482, 489 or 504 on
// failure (base/fixed_texts.h names them); `record` untouched then. The classic form of
// sha1_file_record, for its callers; the packer uses sha1_file_record itself.
int gen_sha1sum_verify(const char* path, char* record);
