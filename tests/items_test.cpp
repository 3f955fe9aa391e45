// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Item access in process: listing, counting, opening and reading the items of images written by
// the image builder, sound and hostile, with the exact messages of each failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/voraImage.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct Output {
    std::string out;
    std::string err;
};

Output capture(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The header cache lives as long as a decoder, so every image gets a decoder of its own.
class Items : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(VoraImage_Init(), nullptr); }
    void TearDown() override {
        close_image();
        VoraImage_Final(ImageDecoder);
    }

    FILE* open_image(const std::string& bytes) {
        close_image();
        VoraImage_Final(ImageDecoder);
        EXPECT_NE(VoraImage_Init(), nullptr);
        const std::string path = dir_ / ("image" + std::to_string(serial_++) + ".bin");
        write_file(path, bytes);
        stream_ = std::fopen(path.c_str(), "rb");
        EXPECT_NE(stream_, nullptr);
        return stream_;
    }

    void close_image() {
        if (stream_) std::fclose(stream_);
        stream_ = nullptr;
    }

    TempDir dir_;
    FILE* stream_ = nullptr;
    int serial_ = 0;
};

// Every operation of the decoder record, called through the record: a reader that has only the
// record can check an image and read each of its items.
TEST_F(Items, TheRecordsOperationsReadAnImage) {
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = "kernel bytes"},
                  {.mainType = "ROOTFS", .subType = "system", .data = "0123456789", .fileType = 254},
                  {.mainType = "VERIFY", .subType = "system", .data = std::string(48, 'v'), .verify = 1}};
    const std::string path = dir_ / "ops.img";
    write_file(path, build_image(plan));
    const _ImageDecoder_if* d = ImageDecoder;
    Output o = capture([&] {
        FILE* s = d->image_open(path.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(d->image_check(s), 0);
        EXPECT_EQ(d->image_get_item_count(s, nullptr), 3);
        EXPECT_EQ(d->image_get_item_count(s, "VERIFY"), 1);
        char main[32], sub[32];
        ASSERT_EQ(d->image_get_next_item(s, 1, main, sub), 0);
        EXPECT_EQ(std::string(main), "ROOTFS");
        EXPECT_EQ(std::string(sub), "system");

        _VoraFirmwareItem_s* h = d->image_open_item(s, main, sub);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(d->image_get_item_size(h), 10u);
        EXPECT_EQ(d->image_get_item_type(h), 254);
        char buf[16];
        EXPECT_EQ(d->image_seek_item(s, h, 4, SEEK_SET), 0);
        EXPECT_EQ(d->image_read_item_data(s, h, buf, sizeof buf), 6u);
        EXPECT_EQ(std::string(buf, 6), "456789");
        EXPECT_EQ(d->image_close_item(h), 0);
        EXPECT_EQ(d->image_close(s), 0);
    });
    EXPECT_EQ(o.out, check_lines(le32(read_file(path), 0), le32(read_file(path), 0)));
    EXPECT_EQ(o.err, "");
}

TEST_F(Items, ReadsAnItemInPiecesAndEachHandleHasItsOwnCursor) {
    const std::string big = random_bytes(100000, 7);
    ImagePlan plan;
    plan.items = {{.mainType = "HEAD", .subType = "h", .data = "abc"},  // puts BIG at an offset 4k+... after a gap
                  {.mainType = "BIG", .subType = "data", .data = big, .fileType = 254}};
    std::string img = build_image(plan);
    // A stored cursor is not trusted: a fresh handle starts at the first byte all the same.
    put_le64(img, 64 + 128 + 8, 5000);
    reseal(img);
    FILE* s = open_image(img);

    std::vector<char> buf(65536);
    Output o = capture([&] {
        _VoraFirmwareItem_s* h = image_open_item(s, "BIG", "data");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->curOffset, 0u);
        EXPECT_EQ(h->itemId, 1u);
        EXPECT_EQ(image_get_item_size(h), 100000u);
        EXPECT_EQ(image_get_item_type(h), 254);
        std::string got;
        EXPECT_EQ(image_read_item_data(s, h, buf.data(), 65536), 65536u);
        got.append(buf.data(), 65536);

        _VoraFirmwareItem_s* again = image_open_item(s, "BIG", "data");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(image_read_item_data(s, again, buf.data(), 10), 10u);
        EXPECT_EQ(std::string(buf.data(), 10), big.substr(0, 10));
        image_close_item(again);

        EXPECT_EQ(image_read_item_data(s, h, buf.data(), 65536), 34464u);
        got.append(buf.data(), 34464);
        EXPECT_EQ(image_read_item_data(s, h, buf.data(), 65536), 0u);
        EXPECT_EQ(got, big);
        EXPECT_EQ(image_close_item(h), 0);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(Items, EmptyItemMissingPairAndBackupEntry) {
    ImagePlan plan;
    plan.items = {
        {.mainType = "KERNEL", .subType = "boot", .data = "kernel bytes"},
        {.mainType = "EMPTY", .subType = "e", .data = ""},
        {.mainType = "KERNEL2", .subType = "boot", .data = "", .isBackupItem = 1, .backupItemId = 0, .itemSize = 12}};
    FILE* s = open_image(build_image(plan));
    char buf[64];
    Output o = capture([&] {
        _VoraFirmwareItem_s* e = image_open_item(s, "EMPTY", "e");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(image_read_item_data(s, e, buf, sizeof buf), 0u);
        uint32_t id = 77;
        EXPECT_EQ(is_item_backup_for_other_item(e, &id), 0);
        EXPECT_EQ(id, 0u);
        image_close_item(e);

        // The pair must match whole: neither a prefix nor the other order opens anything.
        EXPECT_EQ(image_open_item(s, "KERNEL", "boo"), nullptr);
        EXPECT_EQ(image_open_item(s, "KERNE", "boot"), nullptr);
        EXPECT_EQ(image_open_item(s, "boot", "KERNEL"), nullptr);

        _VoraFirmwareItem_s* b = image_open_item(s, "KERNEL2", "boot");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->itemId, 2u);
        EXPECT_EQ(is_item_backup_for_other_item(b, &id), 1);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(b->dataOffset, 64u + 3 * 128);
        EXPECT_EQ(image_read_item_data(s, b, buf, sizeof buf), 12u);
        EXPECT_EQ(std::string(buf, 12), "kernel bytes");
        image_close_item(b);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(Items, CountsByTypePrefix) {
    ImagePlan plan;
    for (const char* sub : {"a", "b", "c"}) {
        plan.items.push_back({.mainType = "APP", .subType = sub, .data = "x"});
        plan.items.push_back({.mainType = "VERIFY", .subType = sub, .data = std::string(48, '0'), .verify = 1});
    }
    plan.items.push_back({.mainType = "KERNEL", .subType = "boot", .data = "k"});
    plan.items.push_back({.mainType = "ROOTFS", .subType = "sys", .data = "r"});
    FILE* s = open_image(build_image(plan));
    EXPECT_EQ(image_get_item_count(s, "VERIFY"), 3);
    EXPECT_EQ(image_get_item_count(s, nullptr), 8);
    EXPECT_EQ(image_get_item_count(s, "APP"), 3);
    EXPECT_EQ(image_get_item_count(s, "ROOT"), 1);  // a prefix counts
    EXPECT_EQ(image_get_item_count(s, "ROOTFSX"), 0);
    EXPECT_EQ(image_get_item_count(s, ""), 8);

    // VERIFY followed by more characters counts as VERIFY.
    plan.items.push_back({.mainType = "VERIFYX", .subType = "v", .data = "v"});
    s = open_image(build_image(plan));
    EXPECT_EQ(image_get_item_count(s, "VERIFY"), 4);

    s = open_image(build_image(ImagePlan{}));
    EXPECT_EQ(image_get_item_count(s, "VERIFY"), 0);
    EXPECT_EQ(image_get_item_count(s, nullptr), 0);
}

TEST_F(Items, NextItemCopiesBothTypesAndRefusesAnIndexPastTheEnd) {
    const std::string m32(32, 'M'), s32(32, 'S');
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = "k"},
                  {.mainType = m32, .subType = s32, .data = "x"}};
    std::string img = build_image(plan);
    // Bytes after the first NUL of a field are not copied.
    img[64 + 32 + 8] = 'Z';
    reseal(img);
    FILE* s = open_image(img);

    char main[32], sub[32];
    std::memset(main, 0x55, sizeof main);
    std::memset(sub, 0x55, sizeof sub);
    ASSERT_EQ(image_get_next_item(s, 0, main, sub), 0);
    EXPECT_EQ(std::string(main, 32), "KERNEL" + std::string(26, '\0'));
    EXPECT_EQ(std::string(sub, 32), "boot" + std::string(28, '\0'));
    ASSERT_EQ(image_get_next_item(s, 1, main, sub), 0);
    EXPECT_EQ(std::string(main, 32), m32);  // 32 characters, no terminator
    EXPECT_EQ(std::string(sub, 32), s32);

    Output o = capture([&] { EXPECT_EQ(image_get_next_item(s, 2, main, sub), -1); });
    EXPECT_EQ(o.out, "ERR:Item index 2 > max 1\n");
    EXPECT_EQ(o.err, "");

    s = open_image(build_image(ImagePlan{}));
    o = capture([&] { EXPECT_EQ(image_get_next_item(s, 0, main, sub), -1); });
    EXPECT_EQ(o.out, "ERR:Item index 0 > max 4294967295\n");
}

TEST_F(Items, SeekMovesTheCursorFromEachOrigin) {
    ImagePlan plan;
    plan.items = {{.mainType = "T", .subType = "t", .data = "0123456789"}};
    FILE* s = open_image(build_image(plan));
    _VoraFirmwareItem_s* h = image_open_item(s, "T", "t");
    ASSERT_NE(h, nullptr);
    char buf[16];
    EXPECT_EQ(image_seek_item(s, h, 3, SEEK_SET), 0);
    EXPECT_EQ(image_read_item_data(s, h, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(image_seek_item(s, h, 2, SEEK_CUR), 0);
    EXPECT_EQ(h->curOffset, 7u);
    EXPECT_EQ(image_read_item_data(s, h, buf, 16), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(image_seek_item(s, h, -4, SEEK_END), 0);
    EXPECT_EQ(image_read_item_data(s, h, buf, 16), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // No bound: a cursor past the end reads nothing.
    EXPECT_EQ(image_seek_item(s, h, 5, SEEK_END), 0);
    EXPECT_EQ(h->curOffset, 15u);
    EXPECT_EQ(image_read_item_data(s, h, buf, 16), 0u);

    Output o = capture([&] { EXPECT_EQ(image_seek_item(s, h, 0, 3), -1); });
    EXPECT_EQ(o.err, "invalid param for fromwhere!");
    EXPECT_EQ(h->curOffset, 15u);
    image_close_item(h);
}

TEST_F(Items, NullArgumentsAreReportedAndNotUsed) {
    ImagePlan plan;
    plan.items = {{.mainType = "T", .subType = "t", .data = "x"}};
    FILE* s = open_image(build_image(plan));
    _VoraFirmwareItem_s* h = image_open_item(s, "T", "t");
    ASSERT_NE(h, nullptr);
    char buf[4];
    uint32_t id = 0;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string out, err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"read, null stream", [&] { EXPECT_EQ(image_read_item_data(nullptr, h, buf, 4), 0u); }, "", "invalid param!"},
        {"read, null handle", [&] { EXPECT_EQ(image_read_item_data(s, nullptr, buf, 4), 0u); }, "", "invalid param!"},
        {"seek, null stream", [&] { EXPECT_EQ(image_seek_item(nullptr, h, 0, SEEK_SET), -1); }, "", "invalid param!"},
        {"seek, null handle", [&] { EXPECT_EQ(image_seek_item(s, nullptr, 0, SEEK_SET), -1); }, "", "invalid param!"},
        {"size, null handle", [&] { EXPECT_EQ(image_get_item_size(nullptr), 0u); }, "", "invalid param!"},
        {"type, null handle", [&] { image_get_item_type(nullptr); }, "", "invalid param!"},
        {"backup test, null handle", [&] { EXPECT_EQ(is_item_backup_for_other_item(nullptr, &id), -1); },
         "ERR:NULL item handle\n", ""},
        {"close, null handle", [&] { EXPECT_EQ(image_close_item(nullptr), 0); }, "", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Output o = capture(c.call);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(h->curOffset, 0u);
    image_close_item(h);
}

// An itemCount of four billion in a small file: nothing allocates the whole table, nothing reads
// past the file, and each operation fails with its short-read message.
TEST_F(Items, HostileItemCountEndsInShortReads) {
    ImagePlan plan;
    plan.items = {{.mainType = "A", .subType = "a", .data = "x"}, {.mainType = "B", .subType = "b", .data = "y"}};
    plan.itemCount = 4000000000u;
    FILE* s = open_image(build_image(plan));
    char main[32], sub[32];

    EXPECT_EQ(image_get_item_count(s, nullptr), 4000000000);
    Output o = capture([&] { EXPECT_EQ(image_get_item_count(s, "VERIFY"), -1); });
    EXPECT_EQ(o.err, "cannot read 128 bytes");
    o = capture([&] { EXPECT_EQ(image_open_item(s, "ZZ", "zz"), nullptr); });
    EXPECT_EQ(o.err, "cannot read 4000000000 bytes  [unexpected end of file] \n");
    // The whole table is read before an entry is handed out, so even an entry that exists fails.
    o = capture([&] { EXPECT_EQ(image_open_item(s, "B", "b"), nullptr); });
    EXPECT_EQ(o.err, "cannot read 4000000000 bytes  [unexpected end of file] \n");
    EXPECT_EQ(image_get_next_item(s, 1, main, sub), 0);
    o = capture([&] { EXPECT_EQ(image_get_next_item(s, 3999999999u, main, sub), -1); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "image_get_next_item:Read Err [unexpected end of file]");

    // A table cut short by a few bytes fails the same way.
    std::string cut = build_image(plan);
    put_le32(cut, 24, 2);
    cut.resize(64 + 128 + 100);
    reseal(cut);
    s = open_image(cut);
    o = capture([&] { EXPECT_EQ(image_open_item(s, "ZZ", "zz"), nullptr); });
    EXPECT_EQ(o.err, "cannot read 2 bytes  [unexpected end of file] \n");
    o = capture([&] { EXPECT_EQ(image_get_item_count(s, "A"), -1); });
    EXPECT_EQ(o.err, "cannot read 128 bytes");
}

TEST_F(Items, UnreadableHeaderAndWrongMagic) {
    const std::string shortFile(10, 'x');
    char main[32], sub[32];
    struct Case {
        const char* name;
        std::function<void(FILE*)> call;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"open item", [](FILE* s) { EXPECT_EQ(image_open_item(s, "A", "a"), nullptr); },
         "Read error[unexpected end of file] \n"},
        {"count", [](FILE* s) { EXPECT_EQ(image_get_item_count(s, nullptr), -1); },
         "image_get_item_count : Read Err [unexpected end of file] \n"},
        {"next item", [&](FILE* s) { EXPECT_EQ(image_get_next_item(s, 0, main, sub), -1); }, "cannot read 64 bytes"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* s = open_image(shortFile);
        Output o = capture([&] { c.call(s); });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }

    ImagePlan plan;
    plan.items = {{.mainType = "A", .subType = "a", .data = "x"}};
    plan.magic = 0x12345678;
    FILE* s = open_image(build_image(plan));
    Output o = capture([&] { EXPECT_EQ(image_open_item(s, "A", "a"), nullptr); });
    EXPECT_EQ(o.err, "the magic number is not match \n");
}

// Offsets and sizes beyond the end of a sealed image: the read fails whole, with the message, and
// the cursor stays where it was.
TEST_F(Items, DataPastTheEndOfTheFileIsAReadError) {
    ImagePlan plan;
    plan.items = {{.mainType = "OFF", .subType = "o", .data = "", .dataOffset = 1u << 20, .itemSize = 10},
                  {.mainType = "SIZE", .subType = "s", .data = "twelve bytes", .itemSize = 100},
                  {.mainType = "HUGE", .subType = "h", .data = "", .dataOffset = ~0ull - 3, .itemSize = 10}};
    FILE* s = open_image(build_image(plan));
    char buf[256];
    struct Case {
        const char* main;
        const char* sub;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"OFF", "o", "read item error! [unexpected end of file] \n"},
        {"SIZE", "s", "read item error! [unexpected end of file] \n"},
        {"HUGE", "h", "read item error! [" + std::string(std::strerror(EOVERFLOW)) + "] \n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main);
        _VoraFirmwareItem_s* h = image_open_item(s, c.main, c.sub);
        ASSERT_NE(h, nullptr);
        Output o = capture([&] { EXPECT_EQ(image_read_item_data(s, h, buf, sizeof buf), 0u); });
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(h->curOffset, 0u);
        image_close_item(h);
    }
    // The part that exists can still be read in pieces that stay inside the file.
    _VoraFirmwareItem_s* h = image_open_item(s, "SIZE", "s");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(image_read_item_data(s, h, buf, 12), 12u);
    EXPECT_EQ(std::string(buf, 12), "twelve bytes");
    image_close_item(h);
}

}  // namespace
