// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Pack, unpack, pack again: for images the packer makes, packing the unpacked directory with the
// regenerated image.cfg gives the same image byte for byte (table, data, digest records, sharing,
// checksum), and the item files are the sources they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// A sparse image header followed by some chunk bytes: the packer marks it 254.
std::string sparse_payload() { return sparse_header() + random_bytes(9000, 21); }

struct Source {
    std::string name;
    std::string bytes;
    uint64_t holeAfter = 0;  // the file is extended by a hole of this many bytes
};

struct RoundTripCase {
    const char* name;
    std::vector<Source> sources;
    std::string cfg;
    std::vector<std::string> itemFiles;  // file names the unpack writes, besides image.cfg
    unsigned sparse, backups;            // entries marked sparse, entries sharing data: the case
                                         // really carries what it is meant to
};

// Reads the table's entry `i` field at `off` (a 64-bit little-endian value).
uint64_t entry64(const std::string& img, size_t i, size_t off) { return le64(img, 64 + 128 * i + off); }

TEST(RoundTrip, RepackingTheUnpackedDirectoryGivesTheSameImage) {
    const std::string kernel = random_bytes(70001, 1);  // not a multiple of 4
    const std::string app = random_bytes(4096, 2);
    const std::string tools = random_bytes(333, 3);
    // clang-format off
    const std::vector<RoundTripCase> cases = {
        {"normal list then verify list",
         {{"kernel.bin", kernel},
          {"system.simg", sparse_payload()},
          {"holes.img", "data at the start", 3u << 20},
          {"app.bin", app},
          {"empty.bin", ""},
          {"tools.bin", tools},
          {"odd.bin", "seven b"}},
         "[LIST_NORMAL]\r\n" + cfg_line("kernel.bin", "KERNEL", "boot") +
             cfg_line("system.simg", "ROOTFS", "system") +
             cfg_line("kernel.bin", "KERNEL", "recovery") +   // normal twice
             cfg_line("holes.img", "DATA", "holes") + cfg_line("tools.bin", "TOOLS", "tools") +
             cfg_line("odd.bin", "ODD", "odd") + "\r\n[LIST_VERIFY]\r\n" + cfg_line("app.bin", "APP", "app") +
             cfg_line("empty.bin", "EMPTY", "empty") +         // an empty verify item
             cfg_line("app.bin", "APP", "app2") +              // verify twice: the record is shared
             cfg_line("tools.bin", "SIGNED", "tools") +        // normal, then verify: a record of its own
             cfg_line("holes.img", "SIGNED", "holes"),
         {"boot.KERNEL", "system.ROOTFS", "holes.DATA", "tools.TOOLS", "odd.ODD", "app.APP", "empty.EMPTY"},
         1, 5},
        {"verify list above the normal list",
         {{"app.bin", app}, {"kernel.bin", kernel}, {"odd.bin", "12345"}, {"empty.bin", ""}},
         "[LIST_VERIFY]\n" + cfg_line("app.bin", "APP", "app") + cfg_line("odd.bin", "ODD", "odd") +
             cfg_line("empty.bin", "EMPTY", "empty") + cfg_line("odd.bin", "ODD2", "odd2") +  // verify twice
             "[LIST_NORMAL]\n" + cfg_line("kernel.bin", "KERNEL", "boot") +
             cfg_line("app.bin", "COPY", "app") +              // verify, then normal
             cfg_line("kernel.bin", "KERNEL", "recovery"),     // normal twice
         {"app.APP", "odd.ODD", "empty.EMPTY", "boot.KERNEL"},
         0, 4},
        {"normal list only", {{"kernel.bin", kernel}}, "[LIST_NORMAL]\n" + cfg_line("kernel.bin", "KERNEL", "boot"),
         {"boot.KERNEL"}, 0, 0},
        {"verify list only", {{"app.bin", app}}, "[LIST_VERIFY]\n" + cfg_line("app.bin", "APP", "app"),
         {"app.APP"}, 0, 0},
        // Types of the field's full width, stored without a terminating NUL.
        {"32-character types",
         {{"kernel.bin", kernel}, {"app.bin", app}},
         "[LIST_NORMAL]\n" + cfg_line("kernel.bin", std::string(32, 'K'), std::string(32, 'k')) +
             cfg_line("kernel.bin", "KERNEL", std::string(32, 'r')) + "[LIST_VERIFY]\n" +
             cfg_line("app.bin", std::string(32, 'A'), std::string(32, 'a')),
         {std::string(32, 'k') + "." + std::string(32, 'K'), std::string(32, 'a') + "." + std::string(32, 'A')},
         0, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "out");
        for (const auto& s : c.sources) {
            write_file(dir / ("src/" + s.name), s.bytes);
            if (s.holeAfter) fs::resize_file(dir / ("src/" + s.name), s.bytes.size() + s.holeAfter);
        }
        write_file(dir / "image.cfg", c.cfg);

        RunResult first = run({kFwpack, "-r", dir / "image.cfg", dir / "src/", dir / "first.img"});
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        RunResult unpack = run({kFwpack, "-d", dir / "first.img", dir / "out"});
        ASSERT_EQ(unpack.status, 0) << unpack.out << unpack.err;
        EXPECT_EQ(unpack.err, "");
        RunResult second = run({kFwpack, "-r", dir / "out/image.cfg", dir / "out/", dir / "second.img"});
        ASSERT_EQ(second.status, 0) << second.out << second.err;

        const std::string a = read_file(dir / "first.img"), b = read_file(dir / "second.img");
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(sh("cmp '" + dir / "first.img" + "' '" + dir / "second.img" + "'").status, 0)
            << "the repacked image differs from the first";

        // The unpack wrote one file per stored item, each the bytes of its source.
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) {
            if (e.path().filename() != "image.cfg") written.push_back(e.path().filename().string());
        }
        std::sort(written.begin(), written.end());
        std::vector<std::string> expected = c.itemFiles;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);
        const uint32_t count = le32(a, 24);
        unsigned sparse = 0, backups = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string main = a.substr(64 + 128 * i + 32, 32).c_str();
            const std::string sub = a.substr(64 + 128 * i + 64, 32).c_str();
            sparse += le32(a, 64 + 128 * i + 4) == 254;
            const bool backup = (le32(a, 64 + 128 * i + 100) & 0xFFFF) != 0;
            backups += backup;
            if (main == "VERIFY" || backup) continue;
            const std::string file = dir / ("out/" + sub + "." + main);
            EXPECT_EQ(read_file(file), a.substr(entry64(a, i, 16), entry64(a, i, 24))) << file;
        }
        EXPECT_EQ(sparse, c.sparse);
        EXPECT_EQ(backups, c.backups);
    }
}

}  // namespace
