// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum: every kernel against the bitwise reference, zero runs and combination, and
// the checksum of a file span.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "image/crc32_img.h"
#include "image/voraImage.h"
#include "image_builder.h"
#include "test_util.h"

namespace {

using testutil::reference_crc;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct KernelCase {
    const char* name;
    uint32_t (*fn)(uint32_t, const void*, size_t);
    bool (*available)();
};

void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

bool always() { return true; }

// clang-format off
const KernelCase kKernels[] = {
    {"bytewise", crc32_bytewise, always},
    {"slice16", crc32_slice16, always},
    {"pclmul", crc32_pclmul, crc32_have_pclmul},
    {"vpclmul", crc32_vpclmul, crc32_have_vpclmul},
};
// clang-format on

class CrcKernel : public testing::TestWithParam<KernelCase> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " kernel";
    }
    uint32_t run(uint32_t reg, const void* buf, size_t len) const { return GetParam().fn(reg, buf, len); }
};

TEST_P(CrcKernel, KnownValues) {
    EXPECT_EQ(run(CRC_INIT, "123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(run(CRC_INIT, "", 0), CRC_INIT);
    EXPECT_EQ(run(0x12345678u, "x", 0), 0x12345678u);
}

// One random buffer; every start alignment 0..63 and, from each, every length up to a little more
// than 4096, with the reference advanced one byte at a time. The start register varies with the
// alignment so that the register feed-in is exercised with more than one value.
TEST_P(CrcKernel, MatchesReferenceAtEveryLengthAndAlignment) {
    constexpr size_t kMaxLen = 4096 + 64;
    const std::string buf = testutil::random_bytes(kMaxLen + 64, 7);
    for (size_t off = 0; off < 64; ++off) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + off;
        const uint32_t start = off == 0 ? CRC_INIT : static_cast<uint32_t>(0x9E3779B9u * off);
        uint32_t ref = start;
        for (size_t len = 0; len <= kMaxLen; ++len) {
            const uint32_t got = run(start, p, len);
            if (got != ref) {
                ADD_FAILURE() << GetParam().name << ": alignment " << off << ", length " << len << ": got 0x"
                              << std::hex << got << ", want 0x" << ref;
                return;
            }
            ref = reference_crc(ref, p + len, 1);
        }
    }
}

TEST_P(CrcKernel, MatchesReferenceOnALongBuffer) {
    static const std::string buf = testutil::random_bytes(kMiB + 64, 11);
    static const uint32_t ref = reference_crc(CRC_INIT, buf.data() + 5, kMiB + 7);
    EXPECT_EQ(run(CRC_INIT, buf.data() + 5, kMiB + 7), ref);
}

INSTANTIATE_TEST_SUITE_P(Kernels, CrcKernel, testing::ValuesIn(kKernels),
                         [](const testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

TEST(Crc32, TableIsTheOneByteStep) {
    uint32_t table[256];
    init_crc_table(table);
    const unsigned char zero = 0;
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(table[i], reference_crc(i, &zero, 1)) << "entry " << i;
}

TEST(Crc32, DispatchPicksTheBestKernelAndMatchesReference) {
    const std::string expected = crc32_have_vpclmul() ? "vpclmul" : crc32_have_pclmul() ? "pclmul" : "slice16";
    EXPECT_EQ(crc32_kernel_name(), expected);

    const std::string buf = testutil::random_bytes(70000, 3);
    for (size_t off : {0, 1, 31}) {
        for (size_t len : {0, 9, 300, 69000}) {
            EXPECT_EQ(crc32(CRC_INIT, buf.data() + off, len), reference_crc(CRC_INIT, buf.data() + off, len))
                << "offset " << off << ", length " << len;
        }
    }
}

const std::vector<uint64_t> kRunLengths = {0, 1, 3, 4, 15, 16, 17, 63, 64, 65, 4096, kMiB + 7};

TEST(Crc32Zeros, MatchesDirectComputation) {
    const std::vector<unsigned char> zeros(kMiB + 7, 0);
    for (uint32_t reg : {CRC_INIT, 0u, 1u, 0x80000000u, 0x1234ABCDu}) {
        for (uint64_t n : kRunLengths) {
            EXPECT_EQ(crc32_zeros(reg, n), reference_crc(reg, zeros.data(), n)) << "register " << reg << ", run " << n;
        }
    }
}

// Runs beyond 4 GiB use the powers x^(2^k) for k >= 35: one direct computation of a 5 GiB run,
// then the composition law on lengths up to the top of the 64-bit range.
TEST(Crc32Zeros, HugeRuns) {
    const uint64_t n = 5 * kGiB + 3;
    const std::vector<unsigned char> zeros(kMiB, 0);
    uint32_t direct = 0x1234ABCDu;
    for (uint64_t left = n; left != 0;) {
        const size_t step = left < kMiB ? static_cast<size_t>(left) : static_cast<size_t>(kMiB);
        direct = crc32(direct, zeros.data(), step);
        left -= step;
    }
    EXPECT_EQ(crc32_zeros(0x1234ABCDu, n), direct);

    // clang-format off
    const std::pair<uint64_t, uint64_t> splits[] = {
        {4 * kGiB, kGiB + 3}, {(uint64_t{1} << 32) - 1, 1}, {uint64_t{1} << 32, uint64_t{1} << 32},
        {uint64_t{1} << 63, (uint64_t{1} << 63) - 1}, {0, UINT64_MAX}, {12345, UINT64_MAX - 12345},
    };
    // clang-format on
    for (const auto& [a, b] : splits) {
        for (uint32_t reg : {CRC_INIT, 0x1234ABCDu}) {
            EXPECT_EQ(crc32_zeros(reg, a + b), crc32_zeros(crc32_zeros(reg, a), b)) << a << " + " << b;
        }
    }
    EXPECT_NE(crc32_zeros(CRC_INIT, 5 * kGiB), crc32_zeros(CRC_INIT, kGiB));
}

TEST(Crc32Combine, MatchesChecksumOfConcatenation) {
    const std::string buf = testutil::random_bytes(2 * kMiB + 64, 5);
    for (size_t lenA : {0, 1, 37, 4096}) {
        for (uint64_t lenB : kRunLengths) {
            const char* a = buf.data();
            const char* b = buf.data() + lenA;
            const uint32_t crcA = crc32(CRC_INIT, a, lenA);
            const uint32_t crcB = crc32(CRC_INIT, b, lenB);
            EXPECT_EQ(crc32_combine(crcA, crcB, lenB), crc32(CRC_INIT, a, lenA + lenB))
                << "A " << lenA << " bytes, B " << lenB << " bytes";
        }
    }
}

TEST(Crc32Combine, HugeLengths) {
    // A then 5 GiB of zeros: the zero run's checksum is known from the run alone.
    const uint32_t crcA = crc32(CRC_INIT, "some header bytes", 17);
    const uint64_t run = 5 * kGiB;
    EXPECT_EQ(crc32_combine(crcA, crc32_zeros(CRC_INIT, run), run), crc32_zeros(crcA, run));

    // (A B) C == A (B C) for long B and C; any register value is the checksum of some message.
    const uint32_t crcB = 0x0BADF00Du, crcC = 0xC0FFEE11u;
    const uint64_t lenB = 3 * kGiB + 1, lenC = (uint64_t{1} << 40) + 5;
    EXPECT_EQ(crc32_combine(crc32_combine(crcA, crcB, lenB), crcC, lenC),
              crc32_combine(crcA, crc32_combine(crcB, crcC, lenC), lenB + lenC));
}

class CalcImgCrc : public testing::Test {
protected:
    testutil::TempDir dir;
};

TEST_F(CalcImgCrc, ChecksumFromEveryKindOfOffset) {
    const std::string path = dir / "img";
    const std::string bytes = testutil::random_bytes(2 * kMiB + 5, 9);
    testutil::write_file(path, bytes);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const uint64_t size = bytes.size();
    for (uint64_t off : {uint64_t{0}, uint64_t{4}, kMiB - 1, kMiB, size - 1, size, size + 1, size + 4096}) {
        testing::internal::CaptureStderr();
        const uint32_t got = calc_img_crc(f, off);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "offset " << off;
        EXPECT_EQ(got, testutil::reference_image_crc(bytes, off)) << "offset " << off;
        EXPECT_EQ(static_cast<uint64_t>(ftello(f)), size) << "offset " << off;
    }
    fclose(f);
}

// A sparse file just over 4 GiB: 64-bit positioning and counting, checked through the zero-run law.
TEST_F(CalcImgCrc, FileOver4GiB) {
    const std::string path = dir / "big";
    const std::string tail = testutil::random_bytes(5000, 13);
    const uint64_t tailAt = 4 * kGiB + 100;
    FILE* f = fopen(path.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(tailAt), SEEK_SET), 0);
    ASSERT_EQ(fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(fflush(f), 0);

    EXPECT_EQ(calc_img_crc(f, tailAt - 50), reference_crc(crc32_zeros(CRC_INIT, 50), tail.data(), tail.size()));
    const uint64_t below4GiB = 4 * kGiB - 3 * kMiB - 1;  // the read crosses the 4 GiB mark
    EXPECT_EQ(calc_img_crc(f, below4GiB),
              reference_crc(crc32_zeros(CRC_INIT, tailAt - below4GiB), tail.data(), tail.size()));
    EXPECT_EQ(static_cast<uint64_t>(ftello(f)), tailAt + tail.size());
    fclose(f);
}

TEST_F(CalcImgCrc, RefusesANullStream) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(nullptr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad param!!\n");
}

TEST_F(CalcImgCrc, ReportsReadAndSeekFailures) {
    const std::string path = dir / "wo";
    testutil::write_file(path, "0123456789");
    FILE* f = fopen(path.c_str(), "ab");  // open for writing only: every read fails
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_img_crc(f, 0), 0xFFFFFFFFu);
    // (A stream not opened as an image has no name to tell.)
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot read the image: Bad file descriptor\n");
    fclose(f);

    // The checksum of an image file a command opened names the image.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t crc = 7;
    const Failure failed = image_file_crc(fd, UINT64_MAX, path, &crc);
    EXPECT_EQ(failure_text(failed),
              "cannot read image " + path + ": Invalid argument (seeking to offset 18446744073709551615)");
    EXPECT_EQ(crc, 7u);
    close(fd);
}

}  // namespace
