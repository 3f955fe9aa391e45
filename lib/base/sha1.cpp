// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 (FIPS 180-1): the streaming context, the portable block kernel, the run-time choice of
// kernel, and the digest record of a file that a VERIFY entry carries.
#include "base/sha1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"
#include "base/unique_fd.h"

const uint8_t sha1_padding[64] = {0x80};

namespace {

uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

using sha1_blocks_fn = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

sha1_blocks_fn kernel() {
    static const sha1_blocks_fn chosen = sha1_have_shani() ? sha1_blocks_shani : sha1_blocks_portable;
    return chosen;
}

// Zero blocks for sha1_update_zeros: long runs are hashed straight from here, 256 blocks a call.
constexpr size_t kZeroBlocks = 256;
const uint8_t kZeros[kZeroBlocks * 64] = {};

void add_count(sha1_context* ctx, uint64_t n) {
    uint64_t total = (static_cast<uint64_t>(ctx->total[1]) << 32 | ctx->total[0]) + n;
    ctx->total[0] = static_cast<uint32_t>(total);
    ctx->total[1] = static_cast<uint32_t>(total >> 32);
}

// The record's file counts as read in steps of this many bytes: a short step is reported with the
// counts of that step, whatever block size the reads themselves use.
constexpr uint64_t kRecordStep = 2097152;

// How many bytes of [from, to) the file still gives, read into `buffer` (of `blockSize` bytes).
uint64_t readable(int fd, uint64_t from, uint64_t to, uint8_t* buffer, size_t blockSize) {
    uint64_t got = 0;
    while (from + got < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, to - from - got));
        const ssize_t n = pread_full(fd, buffer, want, from + got);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    return got;
}

// The line of a read that stopped short after `done` bytes of `size`: the counts of the step it
// stopped in.
std::string short_read_line(int fd, uint64_t size, uint64_t done, DataReader& reader) {
    const uint64_t step = done / kRecordStep * kRecordStep;
    const uint64_t want = std::min(kRecordStep, size - step);
    const uint64_t got = done - step + readable(fd, done, step + want, reader.block(), DataReader::kBlock);
    return text_printf(kDigestShortRead, static_cast<unsigned>(want), static_cast<unsigned>(got));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Portable kernel: the 80 steps fully unrolled over a rolling 16-word message schedule.

#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_W(t) (w[(t)&15] = rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
#define SHA1_X(t) ((t) < 16 ? w[(t)&15] : SHA1_W(t))
#define SHA1_R(a, b, c, d, e, F, K, t)                 \
    do {                                               \
        e += rol(a, 5) + F(b, c, d) + (K) + SHA1_X(t); \
        b = rol(b, 30);                                \
    } while (0)
#define SHA1_R5(F, K, t)                  \
    SHA1_R(a, b, c, d, e, F, K, (t));     \
    SHA1_R(e, a, b, c, d, F, K, (t) + 1); \
    SHA1_R(d, e, a, b, c, F, K, (t) + 2); \
    SHA1_R(c, d, e, a, b, F, K, (t) + 3); \
    SHA1_R(b, c, d, e, a, F, K, (t) + 4)
#define SHA1_R20(F, K, t)    \
    SHA1_R5(F, K, (t));      \
    SHA1_R5(F, K, (t) + 5);  \
    SHA1_R5(F, K, (t) + 10); \
    SHA1_R5(F, K, (t) + 15)

void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    uint32_t w[16];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        SHA1_R20(SHA1_F1, 0x5A827999u, 0);
        SHA1_R20(SHA1_F2, 0x6ED9EBA1u, 20);
        SHA1_R20(SHA1_F3, 0x8F1BBCDCu, 40);
        SHA1_R20(SHA1_F2, 0xCA62C1D6u, 60);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_F3
#undef SHA1_W
#undef SHA1_X
#undef SHA1_R
#undef SHA1_R5
#undef SHA1_R20

// ---------------------------------------------------------------------------------------------
// Streaming interface.

const char* sha1_kernel_name() { return kernel() == sha1_blocks_shani ? "sha-ni" : "portable"; }

void sha1_starts(sha1_context* ctx) {
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
}

void sha1_process(sha1_context* ctx, const uint8_t data[64]) { kernel()(ctx->state, data, 1); }

void sha1_update(sha1_context* ctx, const uint8_t* input, int32_t length) {
    if (length <= 0) return;
    size_t n = static_cast<size_t>(length);
    size_t left = ctx->total[0] & 63;
    add_count(ctx, n);

    if (left != 0) {
        size_t fill = 64 - left;
        if (n < fill) {
            memcpy(ctx->buffer + left, input, n);
            return;
        }
        memcpy(ctx->buffer + left, input, fill);
        kernel()(ctx->state, ctx->buffer, 1);
        input += fill;
        n -= fill;
    }
    if (n >= 64) {
        kernel()(ctx->state, input, n / 64);
        input += n & ~static_cast<size_t>(63);
        n &= 63;
    }
    if (n > 0) memcpy(ctx->buffer, input, n);
}

void sha1_update_zeros(sha1_context* ctx, uint64_t n) {
    if (n == 0) return;
    size_t left = ctx->total[0] & 63;
    add_count(ctx, n);

    if (left != 0) {
        size_t fill = 64 - left;
        if (n < fill) {
            memset(ctx->buffer + left, 0, n);
            return;
        }
        memset(ctx->buffer + left, 0, fill);
        kernel()(ctx->state, ctx->buffer, 1);
        n -= fill;
    }
    for (uint64_t blocks = n / 64; blocks > 0;) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(blocks, kZeroBlocks));
        kernel()(ctx->state, kZeros, step);
        blocks -= step;
    }
    memset(ctx->buffer, 0, n & 63);
}

void sha1_finish(sha1_context* ctx, uint8_t digest[20]) {
    uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    uint32_t low = ctx->total[0] << 3;
    uint8_t msglen[8];
    store_be32(msglen, high);
    store_be32(msglen + 4, low);

    uint32_t last = ctx->total[0] & 63;
    uint32_t padn = last < 56 ? 56 - last : 120 - last;
    sha1_update(ctx, sha1_padding, static_cast<int32_t>(padn));
    sha1_update(ctx, msglen, 8);

    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
}

// ---------------------------------------------------------------------------------------------
// Digest record.

void sha1_format_record(const uint8_t digest[20], char record[49]) {
    static const char hex[] = "0123456789abcdef";
    memcpy(record, kDigestRecordPrefix, kDigestRecordPrefixLength);
    char* digits = record + kDigestRecordPrefixLength;
    for (int i = 0; i < 20; ++i) {
        digits[2 * i] = hex[digest[i] >> 4];
        digits[2 * i + 1] = hex[digest[i] & 15];
    }
    digits[kDigestRecordDigits] = '\0';
}

std::string sha1_record_line(const char* path, const char* record) { return text_printf(kDigestLine, path, record); }

bool sha1_of_span(DataReader& reader, int fd, uint64_t begin, uint64_t end, uint8_t digest[20],
                  const std::function<bool(uint64_t)>& progress, uint64_t* done) {
    sha1_context ctx;
    sha1_starts(&ctx);
    const auto step = [&](uint64_t offset, uint64_t length) {
        if (done) *done = offset + length;
        return !progress || progress(length);
    };
    const bool read = reader.read(
        fd, begin, end,
        [&](uint64_t offset, const uint8_t* bytes, size_t length) {
            sha1_update(&ctx, bytes, static_cast<int32_t>(length));
            return step(offset, length);
        },
        [&](uint64_t offset, uint64_t length) {
            sha1_update_zeros(&ctx, length);
            return step(offset, length);
        });
    if (read) sha1_finish(&ctx, digest);
    return read;
}

Sha1FileRecord sha1_file_record(const char* path, uint64_t size, char record[49],
                                const std::function<bool(uint64_t)>& progress, bool checkSize) {
    Sha1FileRecord r;
    if (size == 0) {
        r.code = kCodeEmptySource;
        r.line = text_printf(kEmptySource, path);
        return r;
    }
    // O_NONBLOCK: a source swapped for a named pipe fails to read instead of waiting for a writer.
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        r.code = kCodeSourceOpenFailed;
        r.line = kSourceOpenFailed;
        return r;
    }
    DataReader reader;
    if (!reader.ok()) {
        r.code = kCodeDigestBufferFailed;
        r.line = kDigestBufferFailed;
        return r;
    }
    uint8_t digest[20];
    uint64_t done = 0;
    const bool read = sha1_of_span(reader, file.get(), 0, size, digest, progress, &done);
    if (!read && reader.failure().kind == ReadFailure::none) {
        r.code = -1;
        return r;
    }
    if (!read) {
        r.code = kCodeDigestShortRead;
        r.failure = reader.failure();
        r.line = short_read_line(file.get(), size, done, reader);
        return r;
    }
    if (checkSize && !reader.check_size(file.get(), size)) {
        r.code = kCodeDigestShortRead;
        r.failure = reader.failure();
        return r;
    }
    sha1_format_record(digest, record);
    r.line = sha1_record_line(path, record);
    return r;
}

int gen_sha1sum_verify(const char* path, char* record) {
    if (path == nullptr || record == nullptr) {
        report(fixed_failure(kInvalidParamLine));
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        report(fixed_failure(text_printf(kCouldNotStat, path), true));
        return -1;
    }
    const Sha1FileRecord r = sha1_file_record(path, static_cast<uint64_t>(st.st_size), record);
    if (r.code == 0) {
        say(r.line);
    } else {
        report(fixed_failure(r.line, true));
    }
    return r.code;
}
