// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The commands keep no state of the process: called one after another in one process, with no
// decoder record at all, each packs, checks, unpacks and extracts exactly the files it was given
// (a header cached from an earlier image, or a configuration left from an earlier pack, would
// show here).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fwpack/commands.h"
#include "image/voraImage.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Runs `body` with standard output and standard error captured; gives its result.
template <class Body>
int quietly(Body body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = body();
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return rc;
}

TEST(CommandsInProcess, EachRunReadsItsOwnImage) {
    ASSERT_EQ(ImageDecoder, nullptr);
    TempDir dir;
    ImagePlan a, b;
    a.items = {{.mainType = "KERNEL", .subType = "boot", .data = "kernel of a"}};
    b.items = {{.mainType = "ROOTFS", .subType = "system", .data = "rootfs of b, longer"},
               {.mainType = "CONFIG", .subType = "settings", .data = "settings of b"},
               {.mainType = "KERNEL", .subType = "recovery", .data = "recovery of b"}};
    write_file(dir / "a.img", build_image(a));
    write_file(dir / "b.img", build_image(b));
    std::string damaged = build_image(b);
    damaged.back() ^= 1;
    write_file(dir / "damaged.img", damaged);
    fs::create_directory(dir / "out-a");
    fs::create_directory(dir / "out-b");

    EXPECT_EQ(quietly([&] { return image_unpack((dir / "a.img").c_str(), (dir / "out-a").c_str()); }), 0);
    EXPECT_EQ(quietly([&] { return image_unpack((dir / "b.img").c_str(), (dir / "out-b").c_str()); }), 0);
    EXPECT_EQ(read_file(dir / "out-a/boot.KERNEL"), "kernel of a");
    EXPECT_EQ(read_file(dir / "out-b/system.ROOTFS"), "rootfs of b, longer");
    EXPECT_EQ(read_file(dir / "out-b/recovery.KERNEL"), "recovery of b");
    EXPECT_FALSE(file_exists(dir / "out-b/boot.KERNEL"));

    // The checks of a sound, a damaged and a sound image again.
    EXPECT_EQ(quietly([&] { return image_check_archive((dir / "a.img").c_str()); }), 0);
    EXPECT_EQ(quietly([&] { return image_check_archive((dir / "damaged.img").c_str()); }), -1);
    EXPECT_EQ(quietly([&] { return image_check_archive((dir / "b.img").c_str()); }), 0);

    const ItemChoice third{nullptr, nullptr, true, 2};
    EXPECT_EQ(quietly([&] { return image_extract((dir / "b.img").c_str(), third, (dir / "third").c_str()); }), 0);
    EXPECT_EQ(read_file(dir / "third"), "recovery of b");
    EXPECT_EQ(ImageDecoder, nullptr);
}

TEST(CommandsInProcess, EachPackPacksItsOwnConfiguration) {
    TempDir dir;
    fs::create_directory(dir / "src");
    write_file(dir / "src/one.bin", "first source");
    write_file(dir / "src/two.bin", "second source");
    write_file(dir / "one.cfg", "[LIST_NORMAL]\n" + cfg_line("one.bin", "APP", "one"));
    write_file(dir / "two.cfg", "[LIST_NORMAL]\n" + cfg_line("two.bin", "APP", "two") + "[LIST_VERIFY]\n" +
                                    cfg_line("one.bin", "APP", "one"));
    const std::string src = dir / "src/";
    EXPECT_EQ(quietly([&] { return image_pack((dir / "one.cfg").c_str(), src.c_str(), (dir / "one.img").c_str()); }),
              0);
    EXPECT_EQ(quietly([&] { return image_pack((dir / "two.cfg").c_str(), src.c_str(), (dir / "two.img").c_str()); }),
              0);
    // The second image holds the second configuration's three entries, nothing of the first run's.
    const std::string two = read_file(dir / "two.img");
    EXPECT_EQ(le32(two, 24), 3u);
    EXPECT_EQ(le32(two, 0), reference_image_crc(two));
    EXPECT_EQ(le32(read_file(dir / "one.img"), 24), 1u);
    EXPECT_EQ(ImageDecoder, nullptr);
}

}  // namespace
