// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -d run as a user runs it: exact standard output, standard error and status, the item
// files and image.cfg it writes, what is left after each failure, and hostile item tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "image/voraImage.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::string line(const std::string& sub, const std::string& main) {
    return "file=\"" + sub + "." + main + "\"\t\tmain_type=\"" + main + "\"\t\tsub_type=\"" + sub + "\"\r\n";
}

std::string backup_line(const std::string& fileSub, const std::string& fileMain, const std::string& sub,
                        const std::string& main) {
    return "file=\"" + fileSub + "." + fileMain + "\"\t\tmain_type=\"" + main + "\"\t\tsub_type=\"" + sub + "\"\r\n";
}

// Entries as the packer lays them out: an item, its VERIFY entry, a backup of an earlier entry.
ItemPlan item(const std::string& main, const std::string& sub, const std::string& data, uint32_t fileType = 0) {
    return {.mainType = main, .subType = sub, .data = data, .fileType = fileType};
}
ItemPlan verify_of(const std::string& sub) {
    return {.mainType = "VERIFY", .subType = sub, .data = "sha1sum " + std::string(40, 'a'), .verify = 1};
}
ItemPlan backup(const std::string& main, const std::string& sub, uint16_t of, size_t size) {
    return {.mainType = main, .subType = sub, .data = "", .isBackupItem = 1, .backupItemId = of, .itemSize = size};
}

// What the packer would make of a configuration text, read by the configuration format's rules:
// each header found at its first occurrence, each line's list decided by the nearest header above
// it, a file named again shared with its first occurrence, and a VERIFY entry after every verify
// list item, shared when the item is shared and the entry it shares is followed by its own.
struct Entry {
    std::string main, sub;
    uint32_t verify;
    uint16_t isBackupItem, backupItemId;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "[" << e.main << ", " << e.sub << "] verify=" << e.verify << " backup=" << e.isBackupItem << "/"
              << e.backupItemId;
}

std::string value_after(const std::string& text, size_t key) {
    const size_t open = text.find('"', key);
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) return "<unterminated>";
    return text.substr(open + 1, close - open - 1);
}

std::vector<Entry> table_of_cfg(const std::string& text) {
    const auto at = [&](const char* header) {
        const size_t p = text.find(header);
        return p == std::string::npos ? -1L : static_cast<long>(p);
    };
    const long n = at("[LIST_NORMAL]"), v = at("[LIST_VERIFY]");
    struct Line {
        std::string file, main, sub;
        bool verify;
    };
    std::vector<Line> chain;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string l = text.substr(start, end - start);
        const size_t f = l.find("file=");
        if (!l.empty() && l[0] != '#' && f != std::string::npos) {
            const long p = static_cast<long>(start + f);
            int list = -1;
            if (v > n) {
                list = n < p && p < v ? 0 : p > v ? 1 : -1;
            } else {
                list = p > n ? 0 : v < p && p < n ? 1 : -1;
            }
            const size_t m = l.find("main_type="), s = l.find("sub_type=");
            if (list >= 0 && m != std::string::npos && s != std::string::npos) {
                chain.push_back({value_after(l, f), value_after(l, m), value_after(l, s), list == 1});
            }
        }
        start = end + 1;
    }
    std::vector<Entry> table;
    for (size_t c = 0; c < chain.size(); ++c) {
        int shared = -1;
        for (size_t d = 0; d < c && shared < 0; ++d) {
            if (chain[d].file != chain[c].file) continue;
            for (size_t t = 0; t < table.size(); ++t) {
                if (table[t].main == chain[d].main && table[t].sub == chain[d].sub) {
                    shared = static_cast<int>(t);
                    break;
                }
            }
            break;
        }
        Entry e{chain[c].main, chain[c].sub, 0, 0, 0};
        if (shared >= 0) e = {chain[c].main, chain[c].sub, 0, 1, static_cast<uint16_t>(shared)};
        table.push_back(e);
        if (!chain[c].verify) continue;
        Entry ve{"VERIFY", chain[c].sub, 1, 0, 0};
        const size_t next = static_cast<size_t>(shared + 1);
        if (shared >= 0 && table[next].main == "VERIFY" && table[next].sub == table[static_cast<size_t>(shared)].sub) {
            ve.isBackupItem = 1;
            ve.backupItemId = static_cast<uint16_t>(next);
        }
        table.push_back(ve);
    }
    return table;
}

std::vector<Entry> table_of_spec(const ImagePlan& plan) {
    std::vector<Entry> t;
    for (const auto& it : plan.items)
        t.push_back({it.mainType, it.subType, it.verify, it.isBackupItem, it.backupItemId});
    return t;
}

// Item files the image holds: every entry with data of its own but the VERIFY entries.
std::map<std::string, std::string> files_of_spec(const ImagePlan& plan) {
    std::map<std::string, std::string> files;
    for (const auto& it : plan.items) {
        if (it.mainType != "VERIFY" && !it.isBackupItem) files[it.subType + "." + it.mainType] = it.data;
    }
    return files;
}

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        files[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path().string()) : "<not a file>";
    }
    return files;
}

// Everything under `dir` but the image and the regular files directly inside out/.
std::vector<std::string> strays(const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const fs::path rel = fs::relative(e.path(), dir.path());
        if (rel == "image.bin" || rel == "out") continue;
        if (rel.parent_path() == "out" && e.is_regular_file() && !e.is_symlink()) continue;
        found.push_back(rel.string());
    }
    return found;
}

// True when every line of image.cfg is a list header, a blank line or an item line in the form
// the unpacker writes, with values that hold no quote and no control character.
bool cfg_well_formed(const std::string& cfg) {
    for (size_t start = 0; start < cfg.size();) {
        const size_t end = cfg.find("\r\n", start);
        if (end == std::string::npos) return false;
        const std::string l = cfg.substr(start, end - start);
        start = end + 2;
        if (l.empty() || l == "[LIST_NORMAL]" || l == "[LIST_VERIFY]") continue;
        for (unsigned char c : l) {
            if (c < 0x20 && c != '\t') return false;
        }
        const std::string prefix = "file=\"", mid1 = "\"\t\tmain_type=\"", mid2 = "\"\t\tsub_type=\"";
        if (l.rfind(prefix, 0) != 0 || l.back() != '"') return false;
        const size_t a = l.find(mid1), b = l.find(mid2);
        if (a == std::string::npos || b == std::string::npos || b < a) return false;
        if (std::count(l.begin(), l.end(), '"') != 6) return false;
    }
    return true;
}

struct Unpacked {
    RunResult r;
    std::map<std::string, std::string> out;  // files in out/, by name
};

// `text` with $IMG standing for DIR/image.bin, the archive unpack() unpacks.
std::string with_image(std::string text, const TempDir& dir) {
    for (size_t at; (at = text.find("$IMG")) != std::string::npos;) text.replace(at, 4, dir / "image.bin");
    return text;
}

// Unpacks `img` (written to DIR/image.bin) into DIR/out, killed if it runs for a minute.
Unpacked unpack(const TempDir& dir, const std::string& img) {
    write_file(dir / "image.bin", img);
    fs::create_directories(dir / "out");
    Unpacked u;
    u.r = run({"timeout", "--preserve-status", "-s", "KILL", "60", kFwpack, "-d", dir / "image.bin", dir / "out"});
    u.out = files_in(dir / "out");
    return u;
}

// ---------------------------------------------------------------------------------------------
// Images laid out as the packer lays them out.

ImagePlan images(std::vector<ItemPlan> items) {
    ImagePlan plan;
    plan.items = std::move(items);
    return plan;
}

struct SoundCase {
    const char* name;
    ImagePlan plan;
    std::string cfg;
};

TEST(Unpack, ImagesAsThePackerWritesThem) {
    const std::string p = "kernel image", q = random_bytes(70001, 1), r = random_bytes(5, 2);
    // clang-format off
    const std::vector<SoundCase> cases = {
        {"normal list then verify list",
         images({item("KERNEL", "boot", p), item("ROOTFS", "system", q, 254), item("APP", "app", r),
                    verify_of("app")}),
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") + line("system", "ROOTFS") + "\r\n[LIST_VERIFY]\r\n" +
             line("app", "APP")},
        {"no verify items", images({item("KERNEL", "boot", p), item("ROOTFS", "system", q)}),
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") + line("system", "ROOTFS")},
        {"verify list first",
         images({item("APP", "app", r), verify_of("app"), item("KERNEL", "boot", p), item("ROOTFS", "system", q)}),
         "[LIST_VERIFY]\r\n" + line("app", "APP") + "\r\n[LIST_NORMAL]\r\n" + line("boot", "KERNEL") +
             line("system", "ROOTFS")},
        {"verify items only",
         images({item("APP", "app", r), verify_of("app"), item("KERNEL", "boot", p), verify_of("boot")}),
         "[LIST_NORMAL]\r\n\r\n[LIST_VERIFY]\r\n" + line("app", "APP") + line("boot", "KERNEL")},
        {"one file named twice",
         images({item("KERNEL", "boot", p), backup("KERNEL", "recovery", 0, p.size()), item("APP", "app", r)}),
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") + backup_line("boot", "KERNEL", "recovery", "KERNEL") +
             line("app", "APP")},
        {"one file twice in the verify list",
         images({item("APP", "app", r), verify_of("app"), backup("APP2", "app2", 0, r.size()),
                    {.mainType = "VERIFY", .subType = "app2", .data = "", .verify = 1, .isBackupItem = 1,
                     .backupItemId = 1, .itemSize = 48}}),
         "[LIST_NORMAL]\r\n\r\n[LIST_VERIFY]\r\n" + line("app", "APP") + backup_line("app", "APP", "app2", "APP2")},
        {"normal file again in the verify list",
         images({item("KERNEL", "boot", p), backup("SIGNED", "boot", 0, p.size()), verify_of("boot")}),
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") + "\r\n[LIST_VERIFY]\r\n" +
             backup_line("boot", "KERNEL", "boot", "SIGNED")},
        {"verify file again in the normal list, verify first",
         images({item("APP", "app", r), verify_of("app"), backup("COPY", "app", 0, r.size())}),
         "[LIST_VERIFY]\r\n" + line("app", "APP") + "\r\n[LIST_NORMAL]\r\n" + backup_line("app", "APP", "app", "COPY")},
        {"no items", {}, "[LIST_NORMAL]\r\n"},
        {"empty item and dotted names",
         images({item("x..", "..", ""), item("c", "a.b", p), item("b.c", "z", q)}),
         "[LIST_NORMAL]\r\n" + line("..", "x..") + line("a.b", "c") + line("z", "b.c")},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string img = build_image(c.plan);
        Unpacked u = unpack(dir, img);
        EXPECT_EQ(u.r.out, check_ok(img));
        EXPECT_EQ(u.r.err, "");
        EXPECT_EQ(u.r.status, 0);
        auto expected = files_of_spec(c.plan);
        expected["image.cfg"] = c.cfg;
        EXPECT_EQ(u.out, expected);
        // Packing the configuration again gives the same table: order, lists and sharing.
        EXPECT_EQ(table_of_cfg(u.out["image.cfg"]), table_of_spec(c.plan));
        EXPECT_EQ(strays(dir), std::vector<std::string>{});
    }
}

TEST(Unpack, WithoutAnOutDirectoryWritesIntoTheCurrentOne) {
    TempDir dir;
    ImagePlan plan = images({item("KERNEL", "boot", "k"), item("APP", "app", "a"), verify_of("app")});
    write_file(dir / "image.bin", build_image(plan));
    fs::create_directories(dir / "work");
    RunResult r = run({kFwpack, "-d", dir / "image.bin"}, dir / "work");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir / "work"),
              (std::map<std::string, std::string>{{"boot.KERNEL", "k"},
                                                  {"app.APP", "a"},
                                                  {"image.cfg", "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") +
                                                                    "\r\n[LIST_VERIFY]\r\n" + line("app", "APP")}}));
}

TEST(Unpack, OutputPathsHaveNoFixedLimit) {
    TempDir dir;
    const std::string deep = dir / (std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(120, 'f'));
    fs::create_directories(deep);
    ImagePlan plan = images({item(std::string(31, 'M'), std::string(31, 'S'), "data")});
    write_file(dir / "image.bin", build_image(plan));
    RunResult r = run({kFwpack, "-d", dir / "image.bin", deep});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(deep + "/" + std::string(31, 'S') + "." + std::string(31, 'M')), "data");
}

// A type of 32 characters fills its table field, with no NUL: its file name and its image.cfg
// line carry it whole, and the configuration parser reads the line back as the same pair.
TEST(Unpack, ThirtyTwoCharacterTypesAreUnpackedWhole) {
    const std::string m32(32, 'M'), s32 = "s" + std::string(30, '-') + "S";
    TempDir dir;
    Unpacked u = unpack(dir, build_image(images({item(m32, s32, "both long"), backup(m32, "short", 0, 9),
                                                 item("APP", s32, "sub long"), verify_of(s32)})));
    EXPECT_EQ(u.r.err, "");
    EXPECT_EQ(u.r.status, 0);
    const std::string cfg = "[LIST_NORMAL]\r\n" + line(s32, m32) + backup_line(s32, m32, "short", m32) +
                            "\r\n[LIST_VERIFY]\r\n" + line(s32, "APP");
    EXPECT_EQ(u.out, (std::map<std::string, std::string>{
                         {s32 + "." + m32, "both long"}, {s32 + ".APP", "sub long"}, {"image.cfg", cfg}}));

    ASSERT_NE(VoraImage_Init(), nullptr);
    testing::internal::CaptureStdout();
    const int rc = image_cfg_parse(cfg.data(), cfg.size());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    std::vector<std::string> parsed;
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        parsed.push_back(std::string(e->file) + "|" + e->main_type + "|" + e->sub_type);
    }
    EXPECT_EQ(parsed, (std::vector<std::string>{s32 + "." + m32 + "|" + m32 + "|" + s32,
                                                s32 + "." + m32 + "|" + m32 + "|short", s32 + ".APP|APP|" + s32}));
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
}

// ---------------------------------------------------------------------------------------------
// Failures.

TEST(Unpack, AFailedCheckCreatesNothing) {
    ImagePlan plan = images({item("KERNEL", "boot", "kernel")});
    const std::string good = build_image(plan);
    std::string flipped = good;
    flipped.back() ^= 0x20;
    std::string badMagic = good;
    put_le32(badMagic, 8, 0);
    reseal(badMagic);
    struct Case {
        const char* name;
        std::string bytes;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"flipped data byte", flipped,
         "image $IMG: its checksum does not match (computed 0x" + hex(reference_image_crc(flipped)) + ", stored 0x" +
             hex(le32(good, 0)) + ")\ncrc check fail !!! \nthe image check fail!!\n"},
        {"wrong magic", badMagic,
         "image $IMG: wrong magic number 0x00000000 (not an image)\nthe magic number is not match \n"
         "the image check fail!!\n"},
        {"shorter than a header", good.substr(0, 20),
         "image $IMG: too short for an image (20 bytes, its header alone is 64)\n"
         "cannot read 64 bytes  [unexpected end of file]\nthe image check fail!!\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Unpacked u = unpack(dir, c.bytes);
        EXPECT_EQ(u.r.err, with_image(c.err, dir));
        EXPECT_EQ(u.r.out.find("the image check ok!"), std::string::npos);
        EXPECT_EQ(u.r.status, 255);
        EXPECT_TRUE(u.out.empty());
    }

    TempDir dir;
    fs::create_directories(dir / "out");
    RunResult r = run({kFwpack, "-d", dir / "none.img", dir / "out"});
    EXPECT_EQ(r.out, "Err:" + (dir / "none.img") + " is not found! \n");
    EXPECT_EQ(r.err, "image open error! [No such file or directory]\nthe image check fail!!\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(files_in(dir / "out").empty());

    // An empty out dir name would put the files in the root directory.
    write_file(dir / "image.bin", good);
    r = run({kFwpack, "-d", dir / "image.bin", ""}, dir.path().string());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open out directory '': No such file or directory\n");
    EXPECT_EQ(r.status, 255);
}

TEST(Unpack, AMissingOutDirectoryIs838) {
    TempDir dir;
    ImagePlan plan = images({item("KERNEL", "boot", "kernel")});
    const std::string img = build_image(plan);
    write_file(dir / "image.bin", img);
    RunResult r = run({kFwpack, "-d", dir / "image.bin", dir / "absent"});
    EXPECT_EQ(r.out, check_ok(img));
    EXPECT_EQ(r.err, "cannot open out directory " + (dir / "absent") +
                         ": No such file or directory\ncreate image.cfg failed ! [No such file or directory] \n");
    EXPECT_EQ(r.status, 838 & 0xFF);
    EXPECT_EQ(strays(dir), std::vector<std::string>{});
}

// A failure that ends the loop leaves the files written so far and an image.cfg of the items
// before it.
TEST(Unpack, AFailureThatEndsTheLoopKeepsWhatCameBefore) {
    struct Case {
        const char* name;
        ImagePlan plan;
        std::string out, err;  // after the check's lines
        int status;
        std::string cfg;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"backup of an entry past the table",
         images({item("KERNEL", "boot", "k"), backup("COPY", "copy", 9, 1), item("APP", "app", "a")}),
         "ERR:Item index 9 > max 2\nERR:Fail to get the backui item head\n", "", 892 & 0xFF,
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL")},
        {"refused name in the verify list",
         images({item("KERNEL", "boot", "k"), item("LAST", "l", "l"), item("APP", "a/b", "a"), verify_of("a/b")}),
         "", "cannot unpack item [APP, a/b] of image $IMG: '/' in the file name\n", 255,
         "[LIST_NORMAL]\r\n" + line("boot", "KERNEL") + line("l", "LAST") + "\r\n[LIST_VERIFY]\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string img = build_image(c.plan);
        Unpacked u = unpack(dir, img);
        EXPECT_EQ(u.r.out, check_ok(img) + c.out);
        EXPECT_EQ(u.r.err, with_image(c.err, dir));
        EXPECT_EQ(u.r.status, c.status);
        EXPECT_EQ(u.out["image.cfg"], c.cfg);
        EXPECT_EQ(u.out["boot.KERNEL"], "k");
        EXPECT_EQ(u.out.count("app.APP"), 0u);
    }
}

// A failed write or an unreadable item stops that item only: no file of it is left under its
// name, image.cfg has no line for it, the other items follow, and the unpack fails. A backup of a
// failed item loses its line too (it would name a missing file).
TEST(Unpack, ItemDataNotWrittenWholeFailsButGoesOn) {
    TempDir dir;
    const std::string big = random_bytes(3 << 20, 3);
    ImagePlan plan = images({item("SMALL", "fits", "small enough"),
                             item("BIG", "limit", big),
                             backup("COPY", "limit", 1, big.size()),
                             {.mainType = "OFF", .subType = "past", .data = "", .dataOffset = 1u << 24, .itemSize = 8},
                             // Reads 400 bytes past the end of the file, which still holds the sum of the sizes.
                             {.mainType = "SIZE", .subType = "past", .data = "twelve bytes", .itemSize = 412},
                             item("LAST", "ok", "last")});
    fs::create_directories(dir / "out");
    write_file(dir / "image.bin", build_image(plan));
    write_file(dir / "out/limit.BIG", "an older file of the same name");
    // dash counts the limit in blocks of 512 bytes: the big item cannot be written.
    RunResult r = sh("ulimit -f 64; exec '" + kFwpack + "' -d image.bin out", dir.path().string());
    EXPECT_EQ(r.err,
              "cannot write item file out/limit.BIG: File too large\n"
              "write to image file fail! [File too large] \n"
              "read item error! [unexpected end of file] \n"
              "read item error! [unexpected end of file] \n"
              "cannot unpack item [COPY, limit] of image image.bin: the file of entry 1, whose data it shares, was not "
              "written\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(files_in(dir / "out"),
              (std::map<std::string, std::string>{
                  {"fits.SMALL", "small enough"},
                  {"limit.BIG", "an older file of the same name"},
                  {"ok.LAST", "last"},
                  {"image.cfg", "[LIST_NORMAL]\r\n" + line("fits", "SMALL") + line("ok", "LAST")}}));
}

TEST(Unpack, InterleavedListsAreGroupedWithAWarning) {
    TempDir dir;
    ImagePlan plan = images({item("A", "a", "1"), item("V", "v", "2"), verify_of("v"), item("B", "b", "3"),
                             item("W", "w", "4"), verify_of("w")});
    Unpacked u = unpack(dir, build_image(plan));
    EXPECT_EQ(u.r.err, "image " + (dir / "image.bin") + ": its normal and verify items are interleaved; " +
                           (dir / "out/image.cfg") + " lists each list as one block\n");
    EXPECT_EQ(u.r.status, 0);
    EXPECT_EQ(u.out["image.cfg"], "[LIST_NORMAL]\r\n" + line("a", "A") + line("b", "B") + "\r\n[LIST_VERIFY]\r\n" +
                                      line("v", "V") + line("w", "W"));
    EXPECT_EQ(u.out.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Hostile item tables in sealed images: the unpack ends in bounded time, without a crash, with
// a clear message and a failed status; nothing appears outside the output directory, and every
// line written to image.cfg reads back.

TEST(Unpack, HostileTablesFailCleanly) {
    auto one = [](ItemPlan it) { return images({item("FIRST", "first", "f"), std::move(it)}); };
    auto named = [](const std::string& main, const std::string& sub) { return item(main, sub, "data"); };

    ImagePlan huge = images({named("A", "a"), named("B", "b")});
    huge.itemCount = 4000000000u;
    ImagePlan truncatedSpec = images({named("A", "a"), named("B", "b")});
    std::string truncated = build_image(truncatedSpec);
    put_le32(truncated, 24, 3);  // three entries claimed, the file holds two and some data
    reseal(truncated);
    ImagePlan misnumbered = images({named("A", "a")});
    misnumbered.items[0].itemId = 5;

    struct Case {
        const char* name;
        std::string bytes;
        std::string err;  // exact standard error
        int status;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"parent directory in the sub type", build_image(one(named("img", "../evil"))),
         "cannot unpack item [img, ../evil] of image $IMG: '/' in the file name\n", 255},
        {"slash in the main type", build_image(one(named("b/c", "a"))), "cannot unpack item [b/c, a] of image $IMG: '/' in the file name\n",
         255},
        {"absolute path", build_image(one(named("x", "/tmp/fwpack-abs"))),
         "cannot unpack item [x, /tmp/fwpack-abs] of image $IMG: '/' in the file name\n", 255},
        {"empty main type", build_image(one(named("", "x"))), "cannot unpack item [, x] of image $IMG: empty main or sub type\n", 255},
        {"empty sub type", build_image(one(named("x", ""))), "cannot unpack item [x, ] of image $IMG: empty main or sub type\n", 255},
        {"double quote", build_image(one(named("m", "a\"b"))), "cannot unpack item [m, a\"b] of image $IMG: a double quote in the file name\n",
         255},
        {"line feed", build_image(one(named("m", "a\nb"))),
         "cannot unpack item [m, a\\x0Ab] of image $IMG: a control character in the file name\n", 255},
        {"terminal escape", build_image(one(named("\x1b[31mred", "s"))),
         "cannot unpack item [\\x1B[31mred, s] of image $IMG: a control character in the file name\n", 255},
        {"tab", build_image(one(named("m", "a\tb"))), "cannot unpack item [m, a\\x09b] of image $IMG: a control character in the file name\n",
         255},
        {"delete character", build_image(one(named("m\x7f", "s"))),
         "cannot unpack item [m\\x7F, s] of image $IMG: a control character in the file name\n", 255},
        {"C1 control character, shown escaped", build_image(one(named("m", "\xC2\x9B/x"))),
         "cannot unpack item [m, \\xC2\\x9B/x] of image $IMG: '/' in the file name\n", 255},
        {"invalid UTF-8, shown escaped", build_image(one(named("\xFF\x1b", "s"))),
         "cannot unpack item [\\xFF\\x1B, s] of image $IMG: a control character in the file name\n", 255},
        {"list header in a type", build_image(one(named("m", "[LIST_VERIFY]"))),
         "cannot unpack item [m, [LIST_VERIFY]] of image $IMG: a list header of image.cfg in a type\n", 255},
        {"key in a type", build_image(one(named("x sub_type=y", "s"))),
         "cannot unpack item [x sub_type=y, s] of image $IMG: a key of image.cfg in a type\n", 255},
        {"file named image.cfg", build_image(one(named("cfg", "image"))),
         "cannot unpack item [cfg, image] of image $IMG: its file name image.cfg is the configuration file's\n", 255},
        {"two items, one file name", build_image(images({named("c", "a.b"), named("b.c", "a")})),
         "cannot unpack item [b.c, a] of image $IMG: its file a.b.c is written by an earlier item too\n", 255},
        {"repeated pair", build_image(images({named("m", "s"), named("m", "s")})),
         "cannot unpack item [m, s] of image $IMG: its pair opens itemId 0, not entry 1 (repeated pair or misnumbered table)\n", 255},
        {"misnumbered entry", build_image(misnumbered),
         "cannot unpack item [A, a] of image $IMG: its pair opens itemId 5, not entry 0 (repeated pair or misnumbered table)\n", 255},
        {"itemCount of four billion", build_image(huge),
         "cannot read image $IMG: its item table of 4000000000 entries runs past the end of the file (328 bytes)\n", 255},
        {"table cut short", truncated,
         "cannot read image $IMG: its item table of 3 entries runs past the end of the file (328 bytes)\n", 255},
        {"backup of itself", build_image(one(backup("B", "b", 1, 1))),
         "cannot unpack item [B, b] of image $IMG: backup of entry 1, which is not an earlier entry\n", 255},
        {"backup of a later entry", build_image(images({backup("B", "b", 1, 1), named("A", "a")})),
         "cannot unpack item [B, b] of image $IMG: backup of entry 1, which is not an earlier entry\n", 255},
        {"backup of a VERIFY entry",
         build_image(images({named("A", "a"), verify_of("a"), backup("B", "b", 1, 48)})),
         "cannot unpack item [B, b] of image $IMG: backup of entry 1 [VERIFY, a], a digest record\n", 255},
        {"backup of a backup",
         build_image(images({named("A", "a"), backup("B", "b", 0, 4), backup("C", "c", 1, 4)})),
         "cannot unpack item [C, c] of image $IMG: backup of entry 1 [B, b], itself a backup\n", 255},
        {"data offset past the end",
         build_image(one({.mainType = "O", .subType = "o", .data = "", .dataOffset = 1ull << 40, .itemSize = 4})),
         "read item error! [unexpected end of file] \n", 255},
        {"data offset beyond 64-bit positions",
         build_image(one({.mainType = "O", .subType = "o", .data = "", .dataOffset = ~0ull, .itemSize = 4})),
         "read item error! [Value too large for defined data type] \n", 255},
        {"size past the end",
         build_image(one({.mainType = "S", .subType = "s", .data = "abc", .itemSize = ~0ull})),
         "cannot unpack image $IMG: its items would write 18446744073709551615 bytes, more than its 327 (their data "
         "overlap)\n",
         255},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Unpacked u = unpack(dir, c.bytes);
        EXPECT_EQ(u.r.err, with_image(c.err, dir));
        EXPECT_EQ(u.r.status, c.status);
        EXPECT_EQ(strays(dir), std::vector<std::string>{});
        if (u.out.count("image.cfg")) {
            EXPECT_TRUE(cfg_well_formed(u.out["image.cfg"])) << u.out["image.cfg"];
        }
    }
    EXPECT_FALSE(file_exists("/tmp/fwpack-abs.x"));
}

}  // namespace
