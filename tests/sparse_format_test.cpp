// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Sparse image probe: a real sparse image, ordinary data, short buffers and headers of other kinds.
#include "image/sparse_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

using namespace testutil;

namespace {

struct ProbeRun {
    int result;
    std::string err;
};

// The probe sees exactly `length` bytes in a buffer of that size, so a read past them is caught
// by the address sanitizer.
ProbeRun probe(const std::string& data, uint32_t length) {
    std::vector<uint8_t> buf(data.begin(), data.begin() + length);
    testing::internal::CaptureStderr();
    int result = kestrel_simg_probe(buf.data(), length);
    fflush(stderr);
    return {result, testing::internal::GetCapturedStderr()};
}

// A sparse image written by img2simg from a 1 MiB raw file with two data regions and holes.
std::string make_sparse_image(const TempDir& dir) {
    const std::string raw = dir / "raw.img", simg = dir / "sparse.img";
    std::string bytes(1 << 20, '\0');
    const std::string a = random_bytes(8192, 1), b = random_bytes(4096, 2);
    bytes.replace(4096, a.size(), a);
    bytes.replace(600 * 1024, b.size(), b);
    write_file(raw, bytes);
    RunResult r = run({"img2simg", raw, simg});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(simg);
}

void put16(std::string& s, size_t off, uint16_t v) {
    s[off] = static_cast<char>(v & 0xFF);
    s[off + 1] = static_cast<char>(v >> 8);
}

}  // namespace

class SparseProbe : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(have_program("img2simg"))
            << "img2simg (Debian package android-sdk-libsparse-utils) is needed to make a sparse image";
        image_ = make_sparse_image(dir_);
        ASSERT_GT(image_.size(), 28u);
    }
    TempDir dir_;
    std::string image_;
};

TEST_F(SparseProbe, RealSparseImageIsRecognised) {
    ProbeRun whole = probe(image_, static_cast<uint32_t>(std::min<size_t>(image_.size(), 8192)));
    EXPECT_EQ(whole.result, 1);
    EXPECT_EQ(whole.err, "");
    ProbeRun headerOnly = probe(image_, 28);
    EXPECT_EQ(headerOnly.result, 1);
    EXPECT_EQ(headerOnly.err, "");
}

TEST_F(SparseProbe, ShortBufferIsRefusedWithLengthMessage) {
    for (uint32_t length : {0u, 1u, 12u, 27u}) {
        ProbeRun r = probe(image_, length);
        EXPECT_EQ(r.result, 0) << length;
        EXPECT_EQ(r.err, "length " + std::to_string(length) + " < sparse_header_t len 28\n");
    }
}

TEST_F(SparseProbe, OtherHeaders) {
    struct Case {
        const char* name;
        size_t offset;  // little-endian 16-bit field to change
        uint16_t value;
        int result;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {"major version 2", 4, 2, 0, "want 0x [1, 1c, c], but [2, 1c, c]\n"},
        {"major version 0", 4, 0, 0, "want 0x [1, 1c, c], but [0, 1c, c]\n"},
        {"file header size 32", 8, 32, 0, "want 0x [1, 1c, c], but [1, 20, c]\n"},
        {"chunk header size 16", 10, 16, 0, "want 0x [1, 1c, c], but [1, 1c, 10]\n"},
        {"minor version is not examined", 6, 0xBEEF, 1, ""},
        {"magic low half changed", 0, 0x1234, 0, ""},
        {"magic high half changed", 2, 0xED27, 0, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string header = image_.substr(0, 28);
        put16(header, c.offset, c.value);
        ProbeRun r = probe(header, 28);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(SparseProbeData, OrdinaryDataIsNotSparse) {
    // Random bytes, text, zeros, and the magic stored big-endian: 0 and no message.
    std::string bigEndianMagic = std::string("\xED\x26\xFF\x3A\x00\x01\x00\x00\x00\x1C\x00\x0C", 12);
    bigEndianMagic.resize(64, '\0');
    const std::string inputs[] = {random_bytes(8192, 7), std::string(8192, '\0'), std::string(100, 'x') + "ANDROID!",
                                  bigEndianMagic};
    for (const std::string& data : inputs) {
        ProbeRun r = probe(data, static_cast<uint32_t>(data.size()));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, "");
    }
}
