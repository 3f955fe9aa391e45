// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 module: known answers, the two block kernels against each other, zero runs, and the digest
// record of a file with its messages and failure codes.
#include "base/sha1.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

using Kernel = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reference digest built only on a block kernel: the message is `zeros` zero bytes followed by
// `tail`; padding and the 64-bit bit count are laid out here, apart from sha1_update/sha1_finish.
std::string kernel_digest(Kernel kernel, uint64_t zeros, const std::string& tail) {
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    static const std::vector<uint8_t> zeroBlocks(64 * 1024, 0);
    for (uint64_t blocks = zeros / 64; blocks > 0;) {
        uint64_t step = std::min<uint64_t>(blocks, zeroBlocks.size() / 64);
        kernel(state, zeroBlocks.data(), step);
        blocks -= step;
    }
    std::string rest(zeros % 64, '\0');
    rest += tail;
    const uint64_t bits = (zeros + tail.size()) * 8;
    rest += '\x80';
    while (rest.size() % 64 != 56) rest += '\0';
    for (int i = 7; i >= 0; --i) rest += static_cast<char>(bits >> (8 * i));
    kernel(state, bytes(rest), rest.size() / 64);

    uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    return hex(digest, 20);
}

std::string kernel_digest(Kernel kernel, const std::string& msg) { return kernel_digest(kernel, 0, msg); }

// Reference digest of a message whose first `before` bytes (a multiple of 64) left the chaining
// words `state`, followed by `tail`: the padding carries the whole length, `before` included.
std::string kernel_digest_after(Kernel kernel, const uint32_t state[5], uint64_t before, const std::string& tail) {
    uint32_t s[5];
    std::copy(state, state + 5, s);
    std::string rest = tail;
    const uint64_t bits = (before + tail.size()) * 8;
    rest += '\x80';
    while (rest.size() % 64 != 56) rest += '\0';
    for (int i = 7; i >= 0; --i) rest += static_cast<char>(bits >> (8 * i));
    kernel(s, bytes(rest), rest.size() / 64);
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(s[i / 4] >> (24 - 8 * (i % 4)));
    return hex(digest, 20);
}

std::string finish_hex(sha1_context* ctx) {
    uint8_t digest[20];
    sha1_finish(ctx, digest);
    return hex(digest, 20);
}

struct KnownAnswer {
    const char* name;
    std::string message;
    const char* digest;
};

const std::vector<KnownAnswer>& known_answers() {
    // clang-format off
    static const std::vector<KnownAnswer> v = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two-block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million-a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // clang-format on
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Known answers.

TEST(Sha1KnownAnswers, StreamingInterfaceWholeAndByteByByte) {
    for (const KnownAnswer& ka : known_answers()) {
        SCOPED_TRACE(ka.name);
        sha1_context ctx;
        sha1_starts(&ctx);
        sha1_update(&ctx, bytes(ka.message), static_cast<int32_t>(ka.message.size()));
        EXPECT_EQ(finish_hex(&ctx), ka.digest);

        sha1_starts(&ctx);
        for (char c : ka.message) sha1_update(&ctx, reinterpret_cast<const uint8_t*>(&c), 1);
        EXPECT_EQ(finish_hex(&ctx), ka.digest);
    }
}

TEST(Sha1KnownAnswers, PortableKernel) {
    for (const KnownAnswer& ka : known_answers()) {
        EXPECT_EQ(kernel_digest(sha1_blocks_portable, ka.message), ka.digest) << ka.name;
    }
}

TEST(Sha1KnownAnswers, ShaniKernel) {
    if (!sha1_have_shani()) GTEST_SKIP() << "this CPU has no SHA extensions";
    for (const KnownAnswer& ka : known_answers()) {
        EXPECT_EQ(kernel_digest(sha1_blocks_shani, ka.message), ka.digest) << ka.name;
    }
}

TEST(Sha1KnownAnswers, ProcessCompressesOneBlock) {
    // The one-block message "abc" padded by hand, through sha1_process.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    sha1_context ctx;
    sha1_starts(&ctx);
    sha1_process(&ctx, block);
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(ctx.state[i / 4] >> (24 - 8 * (i % 4)));
    EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Record, FormatsLowercaseHexAfterPrefix) {
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(0xF0 + i * 7);
    char record[50];
    memset(record, 'X', sizeof record);
    sha1_format_record(digest, record);
    EXPECT_EQ(std::string(record), "sha1sum " + hex(digest, 20));
    EXPECT_EQ(record[49], 'X');  // exactly 49 bytes written
}

// ---------------------------------------------------------------------------------------------
// Kernels and the streaming interface.

TEST(Sha1Kernels, DispatchPicksShaniWhenPresent) {
    EXPECT_STREQ(sha1_kernel_name(), sha1_have_shani() ? "sha-ni" : "portable");
}

// Messages of random lengths fed in random pieces (empty and negative-length calls included)
// through sha1_update, which runs the dispatched kernel, against the portable kernel in one go.
TEST(Sha1Kernels, RandomSplitsMatchPortableKernel) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 300; ++trial) {
        size_t len = trial < 130 ? static_cast<size_t>(trial) : rng() % 20000;
        std::string msg = random_bytes(len, 1000 + trial);
        sha1_context ctx;
        sha1_starts(&ctx);
        size_t pos = 0;
        const unsigned maxPiece = (trial % 3 == 0) ? 8 : (trial % 3 == 1) ? 130 : 5000;
        while (pos < len) {
            size_t piece = std::min<size_t>(len - pos, rng() % (maxPiece + 1));
            if (rng() % 8 == 0) sha1_update(&ctx, bytes(msg) + pos, -static_cast<int32_t>(rng() % 100));
            sha1_update(&ctx, bytes(msg) + pos, static_cast<int32_t>(piece));
            pos += piece;
        }
        ASSERT_EQ(finish_hex(&ctx), kernel_digest(sha1_blocks_portable, msg)) << "length " << len;
    }
}

TEST(Sha1Kernels, ShaniMatchesPortableOnMultiBlockRuns) {
    if (!sha1_have_shani()) GTEST_SKIP() << "this CPU has no SHA extensions";
    std::mt19937 rng(777);
    std::string data = random_bytes(64 * 200 + 15, 42);
    for (int trial = 0; trial < 200; ++trial) {
        uint32_t a[5], b[5];
        for (int i = 0; i < 5; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
        size_t blocks = 1 + rng() % 200;
        const uint8_t* p = bytes(data) + rng() % 16;  // not 16-byte aligned in general
        sha1_blocks_portable(a, p, blocks);
        sha1_blocks_shani(b, p, blocks);
        ASSERT_EQ(0, memcmp(a, b, sizeof a)) << "blocks " << blocks;
    }
}

TEST(Sha1Kernels, NonPositiveLengthLeavesContextUnchanged) {
    sha1_context ctx;
    sha1_starts(&ctx);
    sha1_update(&ctx, bytes("0123456789"), 10);  // leaves a partial block
    sha1_context before = ctx;
    const uint8_t data[64] = {1, 2, 3};
    for (int32_t len : {0, -1, -64, INT32_MIN}) {
        sha1_update(&ctx, data, len);
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx)) << len;
    }
}

// sha1_update_zeros against the same zeros fed as a buffer, around the partial block and the runs
// that take several passes over the internal zero area.
TEST(Sha1Zeros, MatchesFeedingZeroBuffer) {
    struct Case {
        size_t before, zeros, after;
    };
    const Case cases[] = {{0, 0, 0},
                          {0, 1, 0},
                          {5, 0, 9},
                          {5, 58, 0},
                          {5, 59, 3},
                          {0, 64, 0},
                          {63, 65, 10},
                          {17, 16384, 1},
                          {1, 3 * 16384 + 100, 7},
                          {0, (1u << 20) + 17, 0},
                          {40, (1u << 20), 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << "+" << c.zeros << "+" << c.after);
        const std::string head = random_bytes(c.before, 1), tail = random_bytes(c.after, 2);
        const std::string zeros(c.zeros, '\0');
        sha1_context viaZeros, viaBuffer;
        sha1_starts(&viaZeros);
        sha1_starts(&viaBuffer);
        sha1_update(&viaZeros, bytes(head), static_cast<int32_t>(head.size()));
        sha1_update(&viaBuffer, bytes(head), static_cast<int32_t>(head.size()));
        sha1_update_zeros(&viaZeros, c.zeros);
        sha1_update(&viaBuffer, bytes(zeros), static_cast<int32_t>(zeros.size()));
        sha1_update(&viaZeros, bytes(tail), static_cast<int32_t>(tail.size()));
        sha1_update(&viaBuffer, bytes(tail), static_cast<int32_t>(tail.size()));
        EXPECT_EQ(finish_hex(&viaZeros), finish_hex(&viaBuffer));
    }
}

// A message past 4 GiB: its byte count carries into the high half, and the padding encodes the
// whole length. A context whose count stands just short of 4 GiB stands in for the 4 GiB before
// (the chaining words are whatever those bytes would have left; any will do).
TEST(Sha1Count, CarriesPastFourGiB) {
    const uint32_t words[5] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u, 0xF0E1D2C3u};
    const uint64_t before = (uint64_t{1} << 32) - 128;
    const std::string tail = random_bytes(200, 3);
    Kernel fastest = sha1_have_shani() ? sha1_blocks_shani : sha1_blocks_portable;
    struct Case {
        const char* name;
        bool zeros;  // the tail fed as a zero run rather than as bytes
    };
    for (const Case c : {Case{"bytes", false}, Case{"zero run", true}}) {
        SCOPED_TRACE(c.name);
        sha1_context ctx;
        sha1_starts(&ctx);
        std::copy(words, words + 5, ctx.state);
        ctx.total[0] = static_cast<uint32_t>(before);
        ctx.total[1] = 0;
        const std::string fed = c.zeros ? std::string(tail.size(), '\0') : tail;
        if (c.zeros) {
            sha1_update_zeros(&ctx, fed.size());
        } else {
            sha1_update(&ctx, bytes(fed), static_cast<int32_t>(fed.size()));
        }
        EXPECT_EQ(ctx.total[1], 1u);
        EXPECT_EQ(ctx.total[0], 72u);
        EXPECT_EQ(finish_hex(&ctx), kernel_digest_after(fastest, words, before, fed));
    }
}

// ---------------------------------------------------------------------------------------------
// Digest record of a file.

namespace {

struct RecordRun {
    int code;
    std::string out;
    std::string record;  // 49 bytes, or the sentinel when untouched
};

const std::string kSentinel(49, 'Z');

RecordRun run_record(const std::string& path) {
    char record[49];
    memcpy(record, kSentinel.data(), sizeof record);
    testing::internal::CaptureStdout();
    int code = gen_sha1sum_verify(path.c_str(), record);
    fflush(stdout);
    return {code, testing::internal::GetCapturedStdout(), std::string(record, sizeof record)};
}

}  // namespace

TEST(Sha1FileRecord, FiveMillionBytesMatchSha1sum) {
    TempDir dir;
    const std::string path = dir / "payload.bin";
    write_file(path, random_bytes(5000000, 99));
    const std::string expected = sha1sum_record_of_file(path);

    RecordRun r = run_record(path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.record, expected + '\0');
    EXPECT_EQ(r.out, "gen sum for file " + path + " is [" + expected + "]\n");
}

// Holes are hashed as the zeros they read as, at the start, between data and at the end.
TEST(Sha1FileRecord, HolesHashAsZeros) {
    TempDir dir;
    const std::string path = dir / "holes.img";
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), (3 << 20) + 7), 0);
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string middle = random_bytes(300000, 4);
    ASSERT_EQ(fseeko(f, (1 << 20) + 3, SEEK_SET), 0);
    ASSERT_EQ(fwrite(middle.data(), 1, middle.size(), f), middle.size());
    ASSERT_EQ(fclose(f), 0);
    const std::string expected = sha1sum_record_of_file(path);
    RecordRun r = run_record(path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.record, expected + '\0');
    EXPECT_EQ(r.out, "gen sum for file " + path + " is [" + expected + "]\n");
}

// The record as the packer asks for it: the size it knows, a size that no longer holds at the
// end, and a reader that stops the digest.
TEST(Sha1FileRecord, KnownSizeChangedSizeAndStop) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    const std::string data = random_bytes(700000, 5);
    write_file(path, data);
    write_file(dir / "head.bin", data.substr(0, data.size() - 1));
    char record[49];
    Sha1FileRecord r = sha1_file_record(path.c_str(), data.size() - 1, record);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(std::string(record, 48), sha1sum_record_of_file(dir / "head.bin"));

    memcpy(record, kSentinel.data(), sizeof record);
    r = sha1_file_record(path.c_str(), data.size() - 1, record, {}, true);
    EXPECT_EQ(r.code, 504);
    EXPECT_EQ(r.failure.kind, ReadFailure::changed_size);
    EXPECT_EQ(std::string(record, sizeof record), kSentinel);

    uint64_t seen = 0;
    r = sha1_file_record(path.c_str(), data.size(), record, [&](uint64_t n) {
        seen += n;
        return false;
    });
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.line, "");
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, data.size());
    EXPECT_EQ(std::string(record, sizeof record), kSentinel);
}

TEST(Sha1FileRecord, MissingAndEmptyFilesLeaveRecordUntouched) {
    TempDir dir;
    const std::string missing = dir / "no-such-file";
    const std::string empty = dir / "empty.bin";
    write_file(empty, "");

    RecordRun r = run_record(missing);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, "could not stat '" + missing + "'\n");
    EXPECT_EQ(r.record, kSentinel);

    r = run_record(empty);
    EXPECT_EQ(r.code, 475);
    EXPECT_EQ(r.out, "Fail to get file size for file " + empty + ", is file path right??\n");
    EXPECT_EQ(r.record, kSentinel);
}

// Kernel attribute files give the two failures that ordinary files cannot: a write-only one has a
// size but refuses to open for reading, even for root; a readable one reports a size of 4096 and
// holds far less, so the first read comes up short.
TEST(Sha1FileRecord, UnopenableFileGives482) {
    const std::string path = "/sys/bus/cpu/drivers_probe";
    if (access(path.c_str(), F_OK) != 0) GTEST_SKIP() << path << " is not available here";
    RecordRun r = run_record(path);
    EXPECT_EQ(r.code, 482);
    EXPECT_EQ(r.out, "Fail to open src file\n");
    EXPECT_EQ(r.record, kSentinel);
}

TEST(Sha1FileRecord, ShortReadGives504) {
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not available here";
    ASSERT_EQ(fs::file_size(path), 4096u);
    const size_t content = read_file(path).size();
    ASSERT_LT(content, 4096u);
    RecordRun r = run_record(path);
    EXPECT_EQ(r.code, 504);
    EXPECT_EQ(r.out, "Want to read 0x4096l, but 0x" + std::to_string(content) + "l \n");
    EXPECT_EQ(r.record, kSentinel);
}
