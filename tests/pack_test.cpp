// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -r: images built from image.cfg and source files, compared byte for byte with images laid
// out independently by the tests' image builder; sharing, digest records, sparse marks, failures and
// the guarantee that a failed pack leaves no target behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fwpack/commands.h"
#include "image/voraImage.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct Source {
    std::string name;
    std::string bytes;
};

// A scratch directory with a source directory "src/" and a configuration file.
class PackTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir.path() / "src"); }

    std::string src() const { return dir / "src/"; }
    std::string cfg() const { return dir / "image.cfg"; }
    std::string target() const { return dir / "out.img"; }

    void add_sources(const std::vector<Source>& files) {
        for (const auto& f : files) write_file(src() + f.name, f.bytes);
    }
    RunResult pack(const std::string& config) {
        write_file(cfg(), config);
        return run({kFwpack, "-r", cfg(), src(), target()});
    }
    // Names of the files in the scratch directory, to see that no temporary file stayed behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
};

std::string size_line(const std::string& image, const std::string& target) {
    const uint64_t size = image.size();
    return "Size=0x" + hex(size) + "B[" + std::to_string(size / 1048576) + "M], crc=0x" + hex(le32(image, 0)) +
           ", Install image[" + target + "] OK\n";
}

std::string pack_line(const std::string& main, const std::string& sub, const std::string& path) {
    char b[4096];
    std::snprintf(b, sizeof b, "pack [%-12s, %16s] from (%s)\n", main.c_str(), sub.c_str(), path.c_str());
    return b;
}

ItemPlan verify_of(const std::string& sub, const std::string& record) {
    return {.mainType = "VERIFY", .subType = sub, .data = record, .verify = 1};
}

TEST_F(PackTest, TypicalRunGivesTheExactImageAndMessages) {
    const std::string p = "kernel bytes";          // 12: next data starts aligned
    const std::string q = random_bytes(1001, 7);   // ends at 4k+1: three gap bytes follow
    const std::string r = random_bytes(70000, 8);  // more than one copy block of the old size
    add_sources({{"boot.img", p}, {"rootfs.bin", q}, {"app.bin", r}});
    const std::string config = "[LIST_NORMAL]\r\n" + cfg_line("boot.img", "KERNEL", "boot") +
                               cfg_line("rootfs.bin", "ROOTFS", "system") + "\r\n[LIST_VERIFY]\r\n" +
                               cfg_line("app.bin", "APP", "main");
    RunResult res = pack(config);
    ASSERT_EQ(res.status, 0) << res.err;

    const std::string record = sha1sum_record_of_file(src() + "app.bin");
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = p},
                  {.mainType = "ROOTFS", .subType = "system", .data = q},
                  {.mainType = "APP", .subType = "main", .data = r},
                  verify_of("main", record)};
    const std::string expected = build_image(plan);
    const std::string image = read_file(target());
    EXPECT_EQ(image.size(), expected.size());
    EXPECT_TRUE(image == expected) << "image differs from the independently built layout";
    EXPECT_EQ(le64(image, 64 + 16), 576u);  // first data right after header and four entries

    EXPECT_EQ(res.out, "image_pack cfg: " + cfg() + "\n" + pack_line("KERNEL", "boot", src() + "boot.img") +
                           pack_line("ROOTFS", "system", src() + "rootfs.bin") +
                           pack_line("APP", "main", src() + "app.bin") + "gen sum for file " + src() + "app.bin is [" +
                           record + "]\n" + size_line(image, target()));
    EXPECT_EQ(res.err, "");

    RunResult check = run({kFwpack, "-c", target()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(entries(), (std::vector<std::string>{"image.cfg", "out.img", "src"}));
}

// Files named more than once are stored once; VERIFY records are shared when the first naming was
// itself verified, and made anew when it was not.
TEST_F(PackTest, RepeatedFilesShareTheirFirstCopy) {
    const std::string a = random_bytes(5001, 1), b = random_bytes(300, 2), c = random_bytes(4096, 3);
    add_sources({{"a.bin", a}, {"b.bin", b}, {"c.bin", c}});
    const std::string config = "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "one") + cfg_line("a.bin", "A", "two") +
                               cfg_line("b.bin", "B", "one") + "[LIST_VERIFY]\n" + cfg_line("c.bin", "C", "x") +
                               cfg_line("c.bin", "C", "y") + cfg_line("b.bin", "B2", "z");
    RunResult res = pack(config);
    ASSERT_EQ(res.status, 0) << res.err;

    const std::string rc = sha1sum_record_of_file(src() + "c.bin");
    const std::string rb = sha1sum_record_of_file(src() + "b.bin");
    ImagePlan plan;
    plan.items = {
        {.mainType = "A", .subType = "one", .data = a},  // 0
        {.mainType = "A",
         .subType = "two",
         .data = "",
         .isBackupItem = 1,
         .backupItemId = 0,
         .itemSize = a.size()},                                                                                     // 1
        {.mainType = "B", .subType = "one", .data = b},                                                             // 2
        {.mainType = "C", .subType = "x", .data = c},                                                               // 3
        verify_of("x", rc),                                                                                         // 4
        {.mainType = "C", .subType = "y", .data = "", .isBackupItem = 1, .backupItemId = 3, .itemSize = c.size()},  // 5
        {.mainType = "VERIFY",
         .subType = "y",
         .data = "",
         .verify = 1,
         .isBackupItem = 1,
         .backupItemId = 4,
         .itemSize = 48},  // 6: shared record
        {.mainType = "B2",
         .subType = "z",
         .data = "",
         .isBackupItem = 1,
         .backupItemId = 2,
         .itemSize = b.size()},  // 7
        verify_of("z", rb),      // 8: made anew
    };
    const std::string expected = build_image(plan);
    const std::string image = read_file(target());
    EXPECT_TRUE(image == expected) << "sharing layout differs";
    // b.bin is digested once, when it is first copied, yet its record is printed where it is used.
    EXPECT_NE(res.out.find("gen sum for file " + src() + "b.bin is [" + rb + "]\n"), std::string::npos);
    EXPECT_EQ(run({kFwpack, "-c", target()}).status, 0);
}

// Digests of large verified files finish while later files are being copied; the image and the
// order of the messages are still exactly those of one file after the other.
TEST_F(PackTest, DigestsOfLargeFilesKeepImageAndMessageOrder) {
    const std::string v1 = random_bytes(6 << 20, 11), v2 = random_bytes((5 << 20) + 3, 12);
    const std::string n1 = random_bytes(3 << 20, 13);
    add_sources({{"v1.bin", v1}, {"v2.bin", v2}, {"n1.bin", n1}});
    const std::string config = "[LIST_VERIFY]\n" + cfg_line("v1.bin", "V", "one") + cfg_line("v2.bin", "V", "two") +
                               "[LIST_NORMAL]\n" + cfg_line("n1.bin", "N", "one") + cfg_line("v2.bin", "N", "two") +
                               "[LIST_VERIFY]\n";
    // The second verify header is not the first occurrence, so it changes nothing: v2 is named
    // again in the normal list, sharing the first copy.
    RunResult res = pack(config);
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string r1 = sha1sum_record_of_file(src() + "v1.bin");
    const std::string r2 = sha1sum_record_of_file(src() + "v2.bin");
    ImagePlan plan;
    plan.items = {
        {.mainType = "V", .subType = "one", .data = v1},
        verify_of("one", r1),
        {.mainType = "V", .subType = "two", .data = v2},
        verify_of("two", r2),
        {.mainType = "N", .subType = "one", .data = n1},
        {.mainType = "N", .subType = "two", .data = "", .isBackupItem = 1, .backupItemId = 2, .itemSize = v2.size()}};
    EXPECT_TRUE(read_file(target()) == build_image(plan));
    const std::string image = read_file(target());
    EXPECT_EQ(res.out, "image_pack cfg: " + cfg() + "\n" + pack_line("V", "one", src() + "v1.bin") +
                           "gen sum for file " + src() + "v1.bin is [" + r1 + "]\n" +
                           pack_line("V", "two", src() + "v2.bin") + "gen sum for file " + src() + "v2.bin is [" + r2 +
                           "]\n" + pack_line("N", "one", src() + "n1.bin") + pack_line("N", "two", src() + "v2.bin") +
                           size_line(image, target()));

    // A file first named in the normal list and again in the verify list: its record is made
    // anew from the first copy's digest, which may still be running when the record is placed.
    res = pack("[LIST_NORMAL]\n" + cfg_line("n1.bin", "N", "one") + "[LIST_VERIFY]\n" + cfg_line("v1.bin", "V", "one") +
               cfg_line("n1.bin", "N", "again"));
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string rn = sha1sum_record_of_file(src() + "n1.bin");
    plan.items = {
        {.mainType = "N", .subType = "one", .data = n1},
        {.mainType = "V", .subType = "one", .data = v1},
        verify_of("one", r1),
        {.mainType = "N", .subType = "again", .data = "", .isBackupItem = 1, .backupItemId = 0, .itemSize = n1.size()},
        verify_of("again", rn)};
    EXPECT_TRUE(read_file(target()) == build_image(plan));
}

// The packer finds each file's first copy through an index; the plain lookup, walking the chain
// and the table filled so far, finds the same entry for every naming.
TEST_F(PackTest, SharingAgreesWithThePlainLookup) {
    add_sources({{"a.bin", "aaaa"}, {"b.bin", "bbbbbb"}, {"c.bin", "c"}});
    const std::string config = "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "1") + cfg_line("b.bin", "B", "1") +
                               cfg_line("a.bin", "A", "2") + "[LIST_VERIFY]\n" + cfg_line("c.bin", "C", "1") +
                               cfg_line("b.bin", "B", "2") + cfg_line("c.bin", "C", "2") + cfg_line("a.bin", "A", "3");
    ASSERT_EQ(pack(config).status, 0);
    const std::string image = read_file(target());

    ASSERT_NE(VoraImage_Init(), nullptr);
    testing::internal::CaptureStdout();
    ASSERT_EQ(image_cfg_parse(config.data(), config.size()), 0);
    std::vector<_VoraFirmwareItem_s> table(le32(image, 24));
    for (size_t i = 0; i < table.size(); ++i)
        vora_item_load(&table[i], reinterpret_cast<const uint8_t*>(image.data()) + 64 + 128 * i);
    size_t cursor = 0;
    for (filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        SCOPED_TRACE(std::string(e->main_type) + "/" + e->sub_type);
        ASSERT_LT(cursor, table.size());
        const _VoraFirmwareItem_s* shared =
            previous_duplicated_item_id(ImageDecoder->fileList, e, table.data(), table.data() + cursor);
        const _VoraFirmwareItem_s& entry = table[cursor];
        EXPECT_EQ(entry.isBackupItem, shared ? 1 : 0);
        if (shared) {
            EXPECT_EQ(entry.backupItemId, shared->itemId);
            EXPECT_EQ(entry.dataOffset, shared->dataOffset);
        }
        cursor += e->verify ? 2 : 1;
    }
    EXPECT_EQ(cursor, table.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("ERR:"), std::string::npos);
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
}

TEST_F(PackTest, EmptyVerifyFileGetsAZeroRecord) {
    add_sources({{"empty.bin", ""}, {"after.bin", "xyz"}});
    RunResult res =
        pack("[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("empty.bin", "E", "e") + cfg_line("after.bin", "F", "f"));
    ASSERT_EQ(res.status, 0) << res.err;
    ImagePlan plan;
    plan.items = {{.mainType = "E", .subType = "e", .data = ""},
                  verify_of("e", std::string(48, '\0')),
                  {.mainType = "F", .subType = "f", .data = "xyz"},
                  verify_of("f", sha1sum_record_of_file(src() + "after.bin"))};
    EXPECT_TRUE(read_file(target()) == build_image(plan));
    EXPECT_NE(res.out.find("Fail to get file size for file " + src() + "empty.bin, is file path right??\n"),
              std::string::npos);
    // The empty item and its record start at the same aligned offset.
    const std::string image = read_file(target());
    EXPECT_EQ(le64(image, 64 + 16), le64(image, 64 + 128 + 16));
}

// An empty item at the end stores no bytes: the image ends right after the last data byte, while
// the empty item's offset is still the aligned one after it.
TEST_F(PackTest, AnEmptySourceAtTheEndAddsNoPadding) {
    add_sources({{"five.bin", "12345"}, {"empty.bin", ""}});
    RunResult res = pack("[LIST_NORMAL]\n" + cfg_line("five.bin", "KERNEL", "boot") +
                         cfg_line("five.bin", "KERNEL", "recovery") + cfg_line("empty.bin", "EMPTY", "e"));
    ASSERT_EQ(res.status, 0) << res.err;
    ImagePlan plan;
    plan.items = {
        {.mainType = "KERNEL", .subType = "boot", .data = "12345"},
        {.mainType = "KERNEL", .subType = "recovery", .data = "", .isBackupItem = 1, .backupItemId = 0, .itemSize = 5},
        {.mainType = "EMPTY", .subType = "e", .data = "", .dataOffset = 456}};
    plan.imageSize = 453;
    std::string expected = build_image(plan);
    expected.resize(453);  // the builder pads before every item, the empty one included
    reseal(expected);
    const std::string image = read_file(target());
    EXPECT_EQ(image.size(), 453u);
    EXPECT_TRUE(image == expected) << "layout differs";
    EXPECT_EQ(res.out.substr(res.out.rfind("Size=")), size_line(image, target()));
    for (const char* command : {"-c", "-l", "-v"}) {
        RunResult r = run({kFwpack, command, target()});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
}

// Types of 32 characters, the width of their table fields, are stored whole and unterminated.
TEST_F(PackTest, TypesOfThirtyTwoCharactersFillTheirFields) {
    const std::string m32(32, 'M'), s32(32, 'S');
    add_sources({{"a.bin", "abc"}});
    RunResult res = pack("[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("a.bin", m32, s32));
    ASSERT_EQ(res.status, 0) << res.err;
    ImagePlan plan;
    plan.items = {{.mainType = m32, .subType = s32, .data = "abc"},
                  verify_of(s32, sha1sum_record_of_file(src() + "a.bin"))};
    EXPECT_TRUE(read_file(target()) == build_image(plan));
    EXPECT_NE(res.out.find(pack_line(m32, s32, src() + "a.bin")), std::string::npos);
    EXPECT_EQ(run({kFwpack, "-v", target()}).status, 0);
}

TEST_F(PackTest, SparseImageSourceIsMarked) {
    if (!have_program("img2simg")) FAIL() << "img2simg is missing (package android-sdk-libsparse-utils)";
    const std::string raw = dir / "raw.bin";
    write_file(raw, random_bytes(8192, 5));
    ASSERT_EQ(sh("truncate -s 1M '" + raw + "' && img2simg '" + raw + "' '" + src() + "system.simg'").status, 0);
    add_sources({{"plain.bin", random_bytes(100, 6)}});
    RunResult res =
        pack("[LIST_NORMAL]\n" + cfg_line("system.simg", "ROOTFS", "sparse") + cfg_line("plain.bin", "DATA", "plain"));
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string image = read_file(target());
    EXPECT_EQ(le32(image, 64 + 4), 254u);
    EXPECT_EQ(le32(image, 64 + 128 + 4), 0u);
    EXPECT_EQ(res.err, "");
}

// A verified file that starts like a sparse image but is not one: the probe's message comes out
// (after everything printed before it) and the pack goes on, its digest made while it is copied.
TEST_F(PackTest, VerifiedFileWithAForeignSparseHeader) {
    std::string bytes = random_bytes(3 << 20, 21);
    const unsigned char header[12] = {0x3A, 0xFF, 0x26, 0xED, 2, 0, 0, 0, 28, 0, 12, 0};
    bytes.replace(0, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
    add_sources({{"first.bin", random_bytes(2 << 20, 22)}, {"odd.simg", bytes}});
    RunResult res = pack("[LIST_VERIFY]\n" + cfg_line("first.bin", "F", "f") + cfg_line("odd.simg", "S", "s"));
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "want 0x [1, 1c, c], but [2, 1c, c]\n");
    const std::string image = read_file(target());
    EXPECT_EQ(le32(image, 64 + 2 * 128 + 4), 0u);
    ImagePlan plan;
    plan.items = {{.mainType = "F", .subType = "f", .data = read_file(src() + "first.bin")},
                  verify_of("f", sha1sum_record_of_file(src() + "first.bin")),
                  {.mainType = "S", .subType = "s", .data = bytes},
                  verify_of("s", sha1sum_record_of_file(src() + "odd.simg"))};
    EXPECT_TRUE(image == build_image(plan));
}

// The source directory: the name of a directory is joined to each file name with "/", whether or
// not it ends in one; any other text is a prefix of the names, as it stands.
TEST_F(PackTest, SourceDirectoryIsADirectoryOrAPrefix) {
    add_sources({{"boot.img", "in src"}});
    write_file(dir / "srcboot.img", "beside src");  // what "src" as a prefix would name
    write_file(dir / "v1_boot.img", "prefixed");
    fs::create_directory_symlink("src", dir.path() / "link");
    write_file(cfg(), "[LIST_NORMAL]\n" + cfg_line("boot.img", "KERNEL", "boot") + "[LIST_VERIFY]\n");
    struct Case {
        const char* name;
        std::string given;   // the source directory
        std::string source;  // the file packed
        std::string bytes;   // its contents
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"directory", dir / "src", dir / "src/boot.img", "in src"},
        {"directory and its slash", dir / "src/", dir / "src/boot.img", "in src"},
        {"link to a directory", dir / "link", dir / "link/boot.img", "in src"},
        {"relative directory", "src", "src/boot.img", "in src"},
        {"prefix of the names", dir / "v1_", dir / "v1_boot.img", "prefixed"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        RunResult r = run({kFwpack, "-r", cfg(), c.given, target()}, dir.path().string());
        ImagePlan plan;
        plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = c.bytes}};
        const std::string expected = build_image(plan);
        EXPECT_EQ(r.out, "image_pack cfg: " + cfg() + "\n" + pack_line("KERNEL", "boot", c.source) +
                             size_line(expected, target()));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(target()) == expected);
    }

    // A name that is no directory and prefixes no source: the file check names the joined path.
    fs::remove(target());
    RunResult r = run({kFwpack, "-r", cfg(), dir / "none", target()});
    EXPECT_EQ(r.out, "image_pack cfg: " + cfg() + "\nErr:" + dir / "noneboot.img" + " is not found! \n");
    EXPECT_EQ(r.err, "image check file error! \n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(entries(), (std::vector<std::string>{"image.cfg", "link", "src", "srcboot.img", "v1_boot.img"}));
}

TEST_F(PackTest, FailuresLeaveNoTarget) {
    add_sources({{"a.bin", "aaaa"}});
    fs::create_directory(src() + "adir");
    struct Case {
        const char* name;
        std::string config;
        std::string out;  // expected to appear in standard output
        std::string err;  // expected to appear in standard error
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"missing source", "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a") + cfg_line("nope.bin", "B", "b"),
         "Err:" + src() + "nope.bin is not found! \n", "image check file error! \n"},
        {"source is a directory", "[LIST_NORMAL]\n" + cfg_line("adir", "A", "a"), "",
         "cannot read source file " + src() + "adir: not a regular file\n"},
        {"no list header", cfg_line("a.bin", "A", "a"),
         "image.cfg parse err: miss [LIST_NORMAL] node \nimage.cfg parse: no [LIST_VERIFY] node \n",
         "image_cfg_parse error! \n"},
        {"repeated pair", "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a") + cfg_line("a.bin", "A", "a"), "",
         "Error: config file is illegal! \nmain_type:[A] sub_type:[a] is reduplicate \n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult res = pack(c.config);
        EXPECT_EQ(res.status, 255);
        EXPECT_NE(res.out.find(c.out), std::string::npos) << res.out;
        EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
        EXPECT_FALSE(file_exists(target()));
        EXPECT_EQ(entries(), (std::vector<std::string>{"image.cfg", "src"}));
    }
}

// A write that fails part-way (a file size limit) leaves an existing target byte for byte as it
// was, and no temporary file.
TEST_F(PackTest, WriteFailureKeepsTheExistingTarget) {
    add_sources({{"big.bin", random_bytes(300000, 9)}});
    write_file(cfg(), "[LIST_NORMAL]\n" + cfg_line("big.bin", "BIG", "b"));
    const std::string previous = "previous good image";
    write_file(target(), previous);
    RunResult res = sh("ulimit -f 100; exec '" + kFwpack + "' -r '" + cfg() + "' '" + src() + "' '" + target() + "'");
    EXPECT_EQ(res.status, 255);
    EXPECT_NE(res.err.find("write to image file fail! [File too large] \n"), std::string::npos) << res.err;
    EXPECT_EQ(res.out.find("Install image"), std::string::npos);
    EXPECT_EQ(read_file(target()), previous);
    EXPECT_EQ(entries(), (std::vector<std::string>{"image.cfg", "out.img", "src"}));
}

TEST_F(PackTest, TableWriteFailureGivesCode619) {
    add_sources({{"a.bin", "a"}});
    std::string config = "[LIST_NORMAL]\n";
    for (int i = 0; i < 10; ++i) config += cfg_line("a.bin", "A", std::string(1, static_cast<char>('a' + i)));
    write_file(cfg(), config);
    // 512 bytes fit the header but not a table of ten entries.
    RunResult res = sh("ulimit -f 1; exec '" + kFwpack + "' -r '" + cfg() + "' '" + src() + "' '" + target() + "'");
    EXPECT_EQ(res.status, 619 & 0xFF);
    EXPECT_NE(res.err.find("cannot write 128 bytes \n"), std::string::npos) << res.err;
    EXPECT_FALSE(file_exists(target()));
}

// The target is replaced only when it is a regular file; through a symbolic link the linked file
// is the one replaced, as an ordinary write would do.
TEST_F(PackTest, TargetThroughALinkAndNonRegularTargets) {
    add_sources({{"a.bin", "payload"}});
    write_file(cfg(), "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a"));
    fs::create_directory(dir / "real");
    write_file(dir / "real/image.img", "old");
    fs::create_symlink(dir / "real/image.img", dir / "link.img");
    RunResult res = run({kFwpack, "-r", cfg(), src(), dir / "link.img"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_EQ(run({kFwpack, "-c", dir / "real/image.img"}).status, 0);

    fs::create_directory(dir / "adir");
    res = run({kFwpack, "-r", cfg(), src(), dir / "adir"});
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err,
              "cannot create target file " + dir / "adir" + ": Is a directory\nfailed to create target file! \n");
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    EXPECT_TRUE(fs::is_empty(dir / "adir"));
}

// A source over 4 GiB (a file with a hole, so it costs no disk) moves the next item's offset past
// 4 GiB; the image checks, and the small item lies where the table says.
TEST_F(PackTest, OffsetsCrossFourGiB) {
    const uint64_t big = (4ull << 30) + 5;
    write_file(src() + "huge.bin", "head");
    ASSERT_EQ(sh("truncate -s " + std::to_string(big) + " '" + src() + "huge.bin'").status, 0);
    add_sources({{"tail.bin", "tail bytes"}});
    RunResult res = pack("[LIST_NORMAL]\n" + cfg_line("huge.bin", "HUGE", "h") + cfg_line("tail.bin", "T", "t"));
    ASSERT_EQ(res.status, 0) << res.err;
    std::string head(64 + 2 * 128, '\0');
    {
        FILE* f = std::fopen(target().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
        std::fclose(f);
    }
    const uint64_t tailOffset = le64(head, 64 + 128 + 16);
    EXPECT_EQ(le64(head, 64 + 24), big);
    EXPECT_EQ(tailOffset, (64 + 256 + big + 3) & ~3ull);
    EXPECT_EQ(le64(head, 12), tailOffset + 10);
    RunResult tail = sh("tail -c 10 '" + target() + "'");
    EXPECT_EQ(tail.out, "tail bytes");
    EXPECT_EQ(run({kFwpack, "-c", target()}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(target().c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20) << "holes were written out";
}

}  // namespace
