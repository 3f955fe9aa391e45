// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The one read of an image and its six digest streams, against OpenSSL's one-shot digests of the
// same bytes: spans that start and end inside blocks and across them, overlap, repeat, cover a
// hole or nothing, with the streams on no thread of their own, on fewer threads than streams, and
// on one each.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fwpack/sbom_digests.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::string hex_of(const uint8_t* p, size_t n) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(p), n));
}

// "sha1 sha256 sha512" of `bytes`, by OpenSSL alone.
std::string oracle(std::string_view bytes) {
    std::string out;
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha512()}) {
        uint8_t digest[64];
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, md, nullptr), 1);
        if (!out.empty()) out += ' ';
        out += hex_of(digest, n);
    }
    return out;
}

std::string digests_text(const Digests& d) {
    return hex_of(d.sha1, sizeof d.sha1) + " " + hex_of(d.sha256, sizeof d.sha256) + " " +
           hex_of(d.sha512, sizeof d.sha512);
}

TEST(SbomDigests, EveryStreamOnEveryThreadCountMatchesOneShotDigests) {
    constexpr uint64_t kBlock = DataReader::kBlock;
    TempDir dir;
    const std::string path = dir / "image";
    // 1 MiB of data, a 2 MiB hole, 300 KiB of data: spans end in the middle of blocks and of the hole.
    std::string bytes = random_bytes(1 << 20, 1) + std::string(2 << 20, '\0') + random_bytes(300 << 10, 2);
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), bytes.data(), 1 << 20, 0), 1 << 20);
        ASSERT_EQ(pwrite(fd.get(), bytes.data() + (3 << 20), 300 << 10, 3 << 20), 300 << 10);
    }
    const std::vector<ItemSpan> spans = {
        {0, 64},                           // the header
        {100, kBlock},                     // across the first block's end
        {kBlock - 1, 2},                   // two bytes, one in each block
        {0, 0},                            // an empty item
        {500, 3 * kBlock + 17},            // overlaps the two before
        {(1 << 20) - 10, (2 << 20) + 20},  // into the hole and out of it
        {(1 << 20) + 5, 4096},             // inside the hole
        {3 << 20, 300 << 10},              // to the end of the file
        {bytes.size() - 1, 1},             // the last byte
        {0, bytes.size()},                 // everything
    };
    for (unsigned threads : {0u, 1u, 4u, 6u, 9u}) {
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(fd);
        Digests whole;
        std::vector<Digests> ofSpans;
        std::string error;
        ASSERT_TRUE(digest_image(fd.get(), bytes.size(), spans, threads, &whole, &ofSpans, &error)) << error;
        EXPECT_EQ(digests_text(whole), oracle(bytes)) << threads << " threads";
        ASSERT_EQ(ofSpans.size(), spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(digests_text(ofSpans[i]), oracle(std::string_view(bytes).substr(spans[i].offset, spans[i].size)))
                << "span " << i << ", " << threads << " threads";
        }
    }
}

TEST(SbomDigests, AFileShorterThanItsSizeIsAFailure) {
    TempDir dir;
    write_file(dir / "image", random_bytes(1000, 3));
    UniqueFd fd(open((dir / "image").c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    Digests whole;
    std::vector<Digests> ofSpans;
    std::string error;
    // The size the table was checked against, and the file holds fewer bytes now.
    EXPECT_FALSE(digest_image(fd.get(), 2000, {{1500, 100}}, 6, &whole, &ofSpans, &error));
    EXPECT_EQ(error, "the file changed size while it was read");
}

}  // namespace
