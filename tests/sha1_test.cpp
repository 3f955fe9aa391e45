// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 module: known answers, the two block kernels against each other, zero runs, and the digest
// record of a file with its messages and failure codes.
#include "sha1.h"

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
    static const std::vector<KnownAnswer> v = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two-block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million-a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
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
    const Case cases[] = {{0, 0, 0},  {0, 1, 0},      {5, 0, 9},        {5, 58, 0},         {5, 59, 3},
                          {0, 64, 0}, {63, 65, 10},   {17, 16384, 1},   {1, 3 * 16384 + 100, 7},
                          {0, (1u << 20) + 17, 0},    {40, (1u << 20), 64}};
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

// A run past 4 GiB carries into the high half of the byte count.
TEST(Sha1Zeros, RunBeyondFourGiB) {
    const uint64_t n = (uint64_t{1} << 32) + 61;
    const std::string tail = "end of image";
    sha1_context ctx;
    sha1_starts(&ctx);
    sha1_update_zeros(&ctx, n);
    sha1_update(&ctx, bytes(tail), static_cast<int32_t>(tail.size()));
    EXPECT_EQ(ctx.total[1], 1u);
    EXPECT_EQ(ctx.total[0], 61u + tail.size());
    Kernel fastest = sha1_have_shani() ? sha1_blocks_shani : sha1_blocks_portable;
    EXPECT_EQ(finish_hex(&ctx), kernel_digest(fastest, n, tail));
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

TEST(Sha1FileRecord, SparseFileBeyondFourGiB) {
    TempDir dir;
    const std::string path = dir / "big.img";
    const uint64_t size = (uint64_t{1} << 32) + 4099;
    const std::string head = "boot", tail = "last bytes";
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(head.data(), 1, head.size(), f), head.size());
        ASSERT_EQ(fseeko(f, static_cast<off_t>(size - tail.size()), SEEK_SET), 0);
        ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
        ASSERT_EQ(fclose(f), 0);
    }
    sha1_context ctx;
    sha1_starts(&ctx);
    sha1_update(&ctx, bytes(head), static_cast<int32_t>(head.size()));
    sha1_update_zeros(&ctx, size - head.size() - tail.size());
    sha1_update(&ctx, bytes(tail), static_cast<int32_t>(tail.size()));
    uint8_t digest[20];
    sha1_finish(&ctx, digest);
    const std::string expected = "sha1sum " + hex(digest, 20);

    RecordRun r = run_record(path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.record, expected + '\0');
    EXPECT_EQ(r.out, "gen sum for file " + path + " is [" + expected + "]\n");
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
