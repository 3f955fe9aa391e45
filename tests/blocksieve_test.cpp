// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// blocksieve, run as a program: crafted images with exact outputs, failures that must leave no
// output behind, and real ext4 images rebuilt from the transfer list and compared byte for byte.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::RunResult;
using testutil::TempDir;
using testutil::write_file;

constexpr size_t kBlock = 4096;
const std::string kBanner = "blocksieve tool - raw ext4 image to block transfer list (fwpack tools)\n";

// One block per letter: 'Z' all zero, 'D' pseudo-random (different for every position), and
// blocks that are zero but for one byte: 'a' at 0, 'm' at 2049, 'l' at 255, 'z' at 4095.
std::string block_for(char kind, size_t index) {
    std::string b(kBlock, '\0');
    switch (kind) {
        case 'Z': break;
        case 'D': b = testutil::random_bytes(kBlock, 1000 + static_cast<uint32_t>(index)); break;
        case 'a': b[0] = 1; break;
        case 'm': b[2049] = '\x80'; break;
        case 'l': b[255] = 2; break;
        case 'z': b[4095] = 1; break;
        default: ADD_FAILURE() << "unknown block kind " << kind;
    }
    return b;
}

// An image of the given blocks whose first block carries the ext4 magic, so that it passes the
// magic test (the first block is then never a zero block).
std::string crafted_image(const std::string& pattern, const std::string& tail = "") {
    std::string img;
    for (size_t i = 0; i < pattern.size(); ++i) img += block_for(pattern[i], i);
    img += tail;
    if (img.size() < 1082) img.resize(1082, '\0');
    img[1080] = '\x53';
    img[1081] = '\xEF';
    return img;
}

// The non-zero whole blocks of an image, in order.
std::string nonzero_blocks(const std::string& img) {
    std::string out;
    const std::string zero(kBlock, '\0');
    for (size_t off = 0; off + kBlock <= img.size(); off += kBlock) {
        if (img.compare(off, kBlock, zero) != 0) out.append(img, off, kBlock);
    }
    return out;
}

// The transfer list of an image, built the plain way, as the oracle for generated patterns.
std::string expected_list(const std::string& img) {
    const std::string zero(kBlock, '\0');
    std::vector<std::pair<size_t, size_t>> runs;
    size_t total = img.size() / kBlock, data = 0;
    for (size_t b = 0; b < total; ++b) {
        if (img.compare(b * kBlock, kBlock, zero) == 0) continue;
        ++data;
        if (!runs.empty() && runs.back().second == b) {
            runs.back().second = b + 1;
        } else {
            runs.push_back({b, b + 1});
        }
    }
    std::ostringstream list;
    list << "1\n" << data << "\nerase 2,0," << total << "\nnew " << runs.size() * 2;
    for (auto& r : runs) list << ',' << r.first << ',' << r.second;
    list << '\n';
    return list.str();
}

std::string counts(uint64_t data, uint64_t zero, uint64_t total) {
    std::ostringstream s;
    s << "Data  block: " << data << " (" << data * 4 << " KBs)\n"
      << "Zero  block: " << zero << " (" << zero * 4 << " KBs)\n"
      << "Total block: " << total << " (" << total * 4 << " KBs)\n";
    return s.str();
}

// What standard error carries when the image at `path` ends in a partial block.
std::string trailing_warning(const std::string& path, size_t bytes) {
    return bytes == 0 ? ""
                      : "Raw image file " + path + ": " + std::to_string(bytes) +
                            " bytes after the last whole block are not in the outputs\n";
}

RunResult sieve(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{testutil::kBlocksieve};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, cwd);
}

// The names in a directory, for checking that a failed run left nothing behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : testutil::fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------

struct CraftedCase {
    const char* name;
    std::string pattern;
    std::string tail;  // bytes after the whole blocks
    std::string list;  // the expected transfer list; empty: computed by expected_list
    uint64_t data, zero;
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class CraftedImage : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedImage, WritesExactOutputs) {
    const CraftedCase& c = GetParam();
    TempDir dir;
    std::string img = crafted_image(c.pattern, c.tail);
    write_file(dir / "in.img", img);

    RunResult r = sieve({dir / "in.img", dir / "out.dat", dir / "out.list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, trailing_warning(dir / "in.img", c.tail.size()));
    EXPECT_EQ(r.out, kBanner + counts(c.data, c.zero, c.data + c.zero));
    EXPECT_EQ(read_file(dir / "out.list"), c.list.empty() ? expected_list(img) : c.list);
    std::string data = read_file(dir / "out.dat");
    EXPECT_EQ(data.size(), c.data * kBlock);
    EXPECT_TRUE(data == nonzero_blocks(img)) << "data file differs from the image's non-zero blocks";
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"in.img", "out.dat", "out.list"}));
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, CraftedImage,
    // clang-format off
    ::testing::Values(
        CraftedCase{"WorkedExample", "DDZDZZ", "", "1\n3\nerase 2,0,6\nnew 4,0,2,3,4\n", 3, 3},
        CraftedCase{"LastBlockNonZero", "DZZD", "", "1\n2\nerase 2,0,4\nnew 4,0,1,3,4\n", 2, 2},
        CraftedCase{"OnlyTheSuperblock", "DZZZZZZZZZ", "", "1\n1\nerase 2,0,10\nnew 2,0,1\n", 1, 9},
        // Shorter than one block: the magic sits in the partial block, so nothing is counted.
        CraftedCase{"NoWholeBlock", "", std::string(2000, '\x11'), "1\n0\nerase 2,0,0\nnew 0\n", 0, 0},
        CraftedCase{"TrailingPartialBlockIgnored", "DZD", std::string(100, '\x7f'),
                    "1\n2\nerase 2,0,3\nnew 4,0,1,2,3\n", 2, 1},
        CraftedCase{"TrailingZeroTailIgnored", "DD", std::string(4095, '\0'), "1\n2\nerase 2,0,2\nnew 2,0,2\n", 2, 0},
        // A single non-zero byte anywhere makes a data block.
        CraftedCase{"SingleByteBlocks", "DZaZmZlZzZZ", "", "1\n5\nerase 2,0,11\nnew 10,0,1,2,3,4,5,6,7,8,9\n", 5, 6},
        CraftedCase{"AdjacentSingleByteBlocks", "DazmlZ", "", "1\n5\nerase 2,0,6\nnew 2,0,5\n", 5, 1},
        // Runs that cross the tool's read chunks, and more runs than its first table holds.
        CraftedCase{"LongRunsAcrossChunks", std::string(301, 'D') + std::string(700, 'Z') + std::string(600, 'D'),
                    "", "", 901, 700},
        CraftedCase{"ManyRuns", repeat("DZ", 2600), "", "", 2600, 2600}),
    // clang-format on
    [](const ::testing::TestParamInfo<CraftedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string image;    // written to in.img unless empty and `input` names something else
    std::string input;    // the image argument ("in.img" when empty), relative to the scratch dir
    std::string dataArg;  // relative to the scratch dir
    std::string listArg;
    std::string err;  // expected standard error, with @ standing for the scratch dir
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public ::testing::TestWithParam<FailureCase> {};

std::string expand(const std::string& s, const std::string& dir) {
    std::string out;
    for (char ch : s) {
        if (ch == '@') {
            out += dir;
        } else {
            out += ch;
        }
    }
    return out;
}

TEST_P(Failure, ReportsAndWritesNothing) {
    const FailureCase& c = GetParam();
    TempDir dir;
    std::string d = dir.path().string();
    write_file(dir / "in.img", c.image);
    testutil::fs::create_directory(dir / "sub");
    symlink((dir / "in.img").c_str(), (dir / "link-to-in").c_str());
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    symlink("fifo", (dir / "link-to-fifo").c_str());
    std::vector<std::string> before = names_in(d);
    std::string input = c.input.empty() ? "in.img" : c.input;

    RunResult r = sieve({expand(input, d), expand(c.dataArg, d), expand(c.listArg, d)}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, expand(c.err, d));
    EXPECT_EQ(names_in(d), before) << "a failed run must leave no output and no temporary file";
    EXPECT_TRUE(read_file(dir / "in.img") == c.image) << "the input must stay as it was";
}

const std::string kGood = crafted_image("DDZD");

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, Failure,
    // clang-format off
    ::testing::Values(
        FailureCase{"MissingImage", kGood, "none.img", "o.dat", "o.list",
                    "Open raw image file none.img error: No such file or directory\n"},
        // The message holds the whole path, however long.
        FailureCase{"LongImagePath", kGood, std::string(5000, 'x'), "o.dat", "o.list",
                    "Open raw image file " + std::string(5000, 'x') + " error: File name too long\n"},
        FailureCase{"ImageIsDirectory", kGood, "sub", "o.dat", "o.list", "Open raw image file sub error: Is a directory\n"},
        FailureCase{"EmptyImage", "", "", "o.dat", "o.list",
                    "Raw image file in.img too short, not a valid ext4fs image\n"},
        FailureCase{"EndsAtMagic", std::string(1080, 'x'), "", "o.dat", "o.list",
                    "Raw image file in.img too short, not a valid ext4fs image\n"},
        FailureCase{"HalfAMagic", std::string(1081, 'x'), "", "o.dat", "o.list", "Raw image file in.img magic read error\n"},
        FailureCase{"AllZero", std::string(10 * kBlock, '\0'), "", "o.dat", "o.list",
                    "Magic number got 0x0 (should be 0x53ef), make sure input is an ext4fs image.\n"},
        FailureCase{"MagicBytesSwapped", [] { std::string s = kGood; s[1080] = '\xEF'; s[1081] = '\x53'; return s; }(),
                    "", "o.dat", "o.list",
                    "Magic number got 0xef53 (should be 0x53ef), make sure input is an ext4fs image.\n"},
        FailureCase{"DataDirMissing", kGood, "", "nodir/o.dat", "o.list",
                    "Open output data file nodir/o.dat error: No such file or directory\n"},
        FailureCase{"ListDirMissing", kGood, "", "o.dat", "nodir/o.list",
                    "Open output list file nodir/o.list error: No such file or directory\n"},
        FailureCase{"DataIsDirectory", kGood, "", "sub", "o.list", "Open output data file sub error: Is a directory\n"},
        FailureCase{"ListEndsInSlash", kGood, "", "o.dat", "o.list/", "Open output list file o.list/ error: Is a directory\n"},
        FailureCase{"SameOutputs", kGood, "", "o.out", "./o.out",
                    "Cannot create data file o.out: the same file as list file ./o.out\n"},
        FailureCase{"DataIsInput", kGood, "", "in.img", "o.list",
                    "Cannot create data file in.img: the same file as raw image file in.img\n"},
        FailureCase{"ListLinksToInput", kGood, "@/in.img", "o.dat", "link-to-in",
                    "Cannot create list file link-to-in: the same file as raw image file @/in.img\n"},
        // An existing output that is not a regular file is neither replaced nor written into.
        FailureCase{"DataIsDevice", kGood, "", "/dev/full", "o.list", "Cannot create data file /dev/full: not a regular file\n"},
        FailureCase{"ListIsNull", kGood, "", "o.dat", "/dev/null", "Cannot create list file /dev/null: not a regular file\n"},
        FailureCase{"DataIsPipe", kGood, "", "fifo", "o.list", "Cannot create data file fifo: not a regular file\n"},
        FailureCase{"ListLinksToPipe", kGood, "", "o.dat", "link-to-fifo",
                    "Cannot create list file link-to-fifo: not a regular file\n"}),
    // clang-format on
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A write that fails part way (here at the file size limit) is reported, the partial outputs are
// removed and files that were there before are left as they were.
TEST(Blocksieve, FailedWriteKeepsEarlierOutputs) {
    TempDir dir;
    write_file(dir / "in.img", crafted_image("DDDZD"));
    write_file(dir / "o.dat", "old data");
    write_file(dir / "o.list", "old list");
    RunResult r =
        testutil::sh("ulimit -f 8 && exec '" + testutil::kBlocksieve + "' in.img o.dat o.list", dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Cannot write data file o.dat: File too large\n");
    EXPECT_EQ(read_file(dir / "o.dat"), "old data");
    EXPECT_EQ(read_file(dir / "o.list"), "old list");
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"in.img", "o.dat", "o.list"}));
}

// Running out of memory, in the brotli encoder too (the library would end the process without a
// word): "not enough memory", status 1, the old outputs as they were, under address-space limits
// from too small to enough.
TEST(Blocksieve, RunningOutOfMemoryEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit tried here";
#endif
    TempDir dir;
    write_file(dir / "in.img", crafted_image("DDZD") + testutil::random_bytes(2 << 20, 7));
    write_file(dir / "o.br", "old data");
    write_file(dir / "o.list", "old list");
    int outOfMemory = 0;
    bool converted = false;
    for (int mib = 8; mib <= 256 && !converted; mib += 4) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        RunResult r = testutil::sh("ulimit -v " + std::to_string(mib << 10) + " && exec '" + testutil::kBlocksieve +
                                       "' --brotli=11 in.img o.br o.list 2>&1",
                                   dir.path().string());
        if (r.out.find("error while loading shared libraries") != std::string::npos) continue;
        if (r.status == 0) {
            converted = true;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("not enough memory"), std::string::npos) << r.out;
        outOfMemory += r.out.find("not enough memory") != std::string::npos;
        EXPECT_EQ(read_file(dir / "o.br"), "old data");
        EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"in.img", "o.br", "o.list"}));
    }
    EXPECT_TRUE(converted) << "no limit up to 256 MiB was enough";
    EXPECT_GT(outOfMemory, 0) << "no limit ran out of memory during the conversion";
}

// ---------------------------------------------------------------------------------------------

TEST(Blocksieve, DefaultNamesAndExtraArgumentsIgnored) {
    TempDir dir;
    std::string img = crafted_image("DZD");
    write_file(dir / "system.img", img);
    RunResult r = sieve({}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + counts(2, 1, 3));
    EXPECT_EQ(read_file(dir / "system.transfer.list"), "1\n2\nerase 2,0,3\nnew 4,0,1,2,3\n");
    EXPECT_TRUE(read_file(dir / "system.new.dat") == nonzero_blocks(img));

    r = sieve({"system.img", "a.dat", "a.list", "extra"}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(dir.path().string()),
              (std::vector<std::string>{"a.dat", "a.list", "system.img", "system.new.dat", "system.transfer.list"}));
}

// Outputs replace what was there, keep its permissions (or get those of a newly created file),
// and are written through a symbolic link to where it points.
TEST(Blocksieve, OutputsReplaceTargets) {
    TempDir dir;
    std::string img = crafted_image("DZD");
    write_file(dir / "in.img", img);
    write_file(dir / "old.dat", std::string(50000, 'x'));
    chmod((dir / "old.dat").c_str(), 0640);
    write_file(dir / "real.list", "old");
    symlink("real.list", (dir / "link.list").c_str());

    RunResult r =
        testutil::sh("umask 027 && exec '" + testutil::kBlocksieve + "' in.img old.dat link.list", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    r = testutil::sh("umask 022 && exec '" + testutil::kBlocksieve + "' in.img new.dat new.list", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "old.dat") == nonzero_blocks(img));
    EXPECT_EQ(read_file(dir / "real.list"), "1\n2\nerase 2,0,3\nnew 4,0,1,2,3\n");
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.list").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((dir / "old.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((dir / "new.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir / "new.list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Holes are zero blocks whether they are read or not: a file with holes gives exactly what its
// dense copy gives, including data that ends in the middle of a block and a final partial block.
TEST(Blocksieve, HolesGiveWhatTheDenseCopyGives) {
    TempDir dir;
    std::string holey = dir / "holey.img";
    int fd = open(holey.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](const std::string& bytes, off_t at) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    };
    put(crafted_image("DD"), 0);
    put(testutil::random_bytes(3 * kBlock + 100, 7), 300 * kBlock);  // ends 100 bytes into a block
    put(std::string(1, '\x01'), 1000 * kBlock + 4095);
    put(std::string(kBlock, '\0'), 1200 * kBlock);  // written zeros
    put(testutil::random_bytes(8 * kBlock, 8), 2000 * kBlock);
    ASSERT_EQ(ftruncate(fd, 4000 * kBlock + 123), 0);
    close(fd);
    ASSERT_EQ(testutil::sh("cp --sparse=never holey.img dense.img", dir.path().string()).status, 0);

    RunResult h = sieve({holey, dir / "h.dat", dir / "h.list"});
    RunResult d = sieve({dir / "dense.img", dir / "d.dat", dir / "d.list"});
    ASSERT_EQ(h.status, 0) << h.err;
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(h.out, d.out);
    EXPECT_EQ(h.out, kBanner + counts(15, 3985, 4000));
    EXPECT_EQ(read_file(dir / "h.list"), read_file(dir / "d.list"));
    EXPECT_EQ(read_file(dir / "h.list"), "1\n15\nerase 2,0,4000\nnew 8,0,2,300,304,1000,1001,2000,2008\n");
    EXPECT_TRUE(read_file(dir / "h.dat") == read_file(dir / "d.dat"));
    EXPECT_TRUE(read_file(dir / "h.dat") == nonzero_blocks(read_file(dir / "dense.img")));
}

// ---------------------------------------------------------------------------------------------
// Real ext4 images from mke2fs, rebuilt from the outputs the way an updater applies them.

std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return testutil::have_program(name) ? name : "";
}

struct TransferList {
    uint64_t dataBlocks = 0, totalBlocks = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// Parses a version 1 list, checking its form as it goes.
bool parse_list(const std::string& text, TransferList* t) {
    std::istringstream in(text);
    std::string version, data, erase, news;
    if (!std::getline(in, version) || !std::getline(in, data) || !std::getline(in, erase) || !std::getline(in, news)) {
        ADD_FAILURE() << "fewer than four lines";
        return false;
    }
    std::string rest;
    EXPECT_FALSE(std::getline(in, rest)) << "more than four lines";
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(version, "1");
    t->dataBlocks = std::stoull(data);
    if (erase.rfind("erase 2,0,", 0) != 0) {
        ADD_FAILURE() << "erase line: " << erase;
        return false;
    }
    t->totalBlocks = std::stoull(erase.substr(10));
    if (news.rfind("new ", 0) != 0) {
        ADD_FAILURE() << "new line: " << news;
        return false;
    }
    std::istringstream nl(news.substr(4));
    std::string field;
    std::vector<uint64_t> v;
    while (std::getline(nl, field, ',')) v.push_back(std::stoull(field));
    if (v.empty() || v[0] != v.size() - 1 || v[0] % 2 != 0) {
        ADD_FAILURE() << "range count does not match the ranges";
        return false;
    }
    uint64_t sum = 0, prevEnd = 0;
    for (size_t i = 1; i < v.size(); i += 2) {
        EXPECT_LT(v[i], v[i + 1]);
        EXPECT_TRUE(i == 1 ? v[i] >= prevEnd : v[i] > prevEnd) << "ranges must be ascending and apart";
        EXPECT_LE(v[i + 1], t->totalBlocks);
        t->ranges.push_back({v[i], v[i + 1]});
        sum += v[i + 1] - v[i];
        prevEnd = v[i + 1];
    }
    EXPECT_EQ(sum, t->dataBlocks);
    return true;
}

// Zeroes the whole range, then writes the new ranges in order from the data file.
void rebuild(const TransferList& t, const std::string& dataPath, const std::string& outPath) {
    int in = open(dataPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(t.totalBlocks * kBlock)), 0);
    std::vector<char> buf(kBlock);
    off_t from = 0;
    for (auto& r : t.ranges) {
        for (uint64_t b = r.first; b < r.second; ++b, from += kBlock) {
            ASSERT_EQ(pread(in, buf.data(), kBlock, from), static_cast<ssize_t>(kBlock));
            ASSERT_EQ(pwrite(out, buf.data(), kBlock, static_cast<off_t>(b * kBlock)), static_cast<ssize_t>(kBlock));
        }
    }
    struct stat st;
    ASSERT_EQ(fstat(in, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), t.dataBlocks * kBlock) << "data file has extra bytes";
    close(in);
    close(out);
}

// A directory of files for mke2fs: random files of many sizes, one with holes, a subdirectory.
void fill_tree(const std::string& root) {
    testutil::fs::create_directories(root + "/sub/deeper");
    for (int i = 0; i < 40; ++i) {
        write_file(root + "/f" + std::to_string(i), testutil::random_bytes(static_cast<size_t>(i * i * 997 + 13), i));
    }
    write_file(root + "/sub/big", testutil::random_bytes(3 << 20, 99));
    write_file(root + "/sub/deeper/zeros", std::string(200000, '\0'));
    int fd = open((root + "/sub/holey").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 64; ++i) {
        std::string b = testutil::random_bytes(kBlock, 500 + i);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(i) * 5 * kBlock), static_cast<ssize_t>(kBlock));
    }
    close(fd);
}

struct RealImageCase {
    const char* name;
    std::string mke2fsOptions;
    std::string size;
    size_t minRuns;
    uint32_t sparseBlockSize;  // of the sparse copy img2simg makes
};

void PrintTo(const RealImageCase& c, std::ostream* os) { *os << c.name; }

// Each case: an ext4 image made by mke2fs from a small tree (in.img), converted by blocksieve to
// out.dat and out.list; `converted` holds that run.
class RealImage : public ::testing::TestWithParam<RealImageCase> {
protected:
    void SetUp() override {
        const RealImageCase& c = GetParam();
        mke2fs = find_tool("mke2fs");
        e2fsck = find_tool("e2fsck");
        ASSERT_FALSE(mke2fs.empty() || e2fsck.empty()) << "mke2fs and e2fsck (e2fsprogs) are needed for this test";
        d = dir.path().string();
        fill_tree(dir / "tree");
        RunResult mk =
            testutil::sh(mke2fs + " -q -F -t ext4 -b 4096 " + c.mke2fsOptions + " -d tree in.img " + c.size, d);
        ASSERT_EQ(mk.status, 0) << mk.out << mk.err;
        converted = sieve({"in.img", "out.dat", "out.list"}, d);
        ASSERT_EQ(converted.status, 0) << converted.err;
    }

    TempDir dir;
    std::string d, mke2fs, e2fsck;
    RunResult converted;
};

TEST_P(RealImage, RebuildsToTheSameImage) {
    const RealImageCase& c = GetParam();
    const RunResult& r = converted;
    EXPECT_EQ(r.err, "");
    TransferList t;
    ASSERT_TRUE(parse_list(read_file(dir / "out.list"), &t));
    EXPECT_GE(t.ranges.size(), c.minRuns);
    struct stat st;
    ASSERT_EQ(stat((dir / "in.img").c_str(), &st), 0);
    EXPECT_EQ(t.totalBlocks * kBlock, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(r.out, kBanner + counts(t.dataBlocks, t.totalBlocks - t.dataBlocks, t.totalBlocks));

    rebuild(t, dir / "out.dat", dir / "rebuilt.img");
    RunResult cmp = testutil::sh("cmp in.img rebuilt.img", d);
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    RunResult fsck = testutil::sh(e2fsck + " -fn rebuilt.img", d);
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

    // The same image as a sparse image (img2simg), read directly and after simg2img expanded it.
    std::string img2simg = find_tool("img2simg"), simg2img = find_tool("simg2img");
    ASSERT_FALSE(img2simg.empty() || simg2img.empty()) << "img2simg and simg2img (android-sdk-libsparse-utils)";
    RunResult mkSparse = testutil::sh(
        img2simg + " in.img in.simg " + std::to_string(c.sparseBlockSize) + " && " + simg2img + " in.simg expanded.img",
        d);
    ASSERT_EQ(mkSparse.status, 0) << mkSparse.out << mkSparse.err;
    for (const char* input : {"in.simg", "expanded.img"}) {
        SCOPED_TRACE(input);
        RunResult s = sieve({input, "s.dat", "s.list"}, d);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out, r.out);
        EXPECT_EQ(s.err, r.err);
        EXPECT_TRUE(read_file(dir / "s.dat") == read_file(dir / "out.dat"));
        EXPECT_EQ(read_file(dir / "s.list"), read_file(dir / "out.list"));
    }
}

// The way back: --rebuild makes the image again (its holes left as holes), from the plain data
// file and from a brotli-compressed one that the brotli command expands to the plain one.
TEST_P(RealImage, RebuildAndBrotliRoundTrip) {
    std::string brotli = find_tool("brotli");
    ASSERT_FALSE(brotli.empty()) << "the brotli command is needed for this test";
    const RunResult& r = converted;

    RunResult back = sieve({"--rebuild", "out.list", "out.dat", "rebuilt.img"}, d);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, r.out);
    EXPECT_EQ(back.err, "");
    EXPECT_EQ(testutil::sh("cmp in.img rebuilt.img", d).status, 0);
    RunResult fsck = testutil::sh(e2fsck + " -fn rebuilt.img", d);
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "rebuilt.img").c_str(), &st), 0);
    const uint64_t dataBytes = read_file(dir / "out.dat").size();
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, dataBytes + (1u << 20)) << "the zero blocks must be holes";

    RunResult b = sieve({"--brotli=5", "in.img", "out.dat.br", "b.list"}, d);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, r.out);
    EXPECT_EQ(read_file(dir / "b.list"), read_file(dir / "out.list"));
    ASSERT_EQ(testutil::sh(brotli + " -d -c out.dat.br > expanded.dat", d).status, 0);
    EXPECT_TRUE(read_file(dir / "expanded.dat") == read_file(dir / "out.dat"));
    RunResult fromBr = sieve({"--rebuild", "b.list", "out.dat.br", "rebuilt-br.img"}, d);
    ASSERT_EQ(fromBr.status, 0) << fromBr.err;
    EXPECT_EQ(testutil::sh("cmp in.img rebuilt-br.img", d).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, RealImage,
    // clang-format off
    ::testing::Values(
        RealImageCase{"Small", "", "64M", 2, 4096},
        // Sparse blocks of 1024 bytes: chunks begin and end inside the tool's 4096-byte blocks.
        RealImageCase{"SparseBlocksOf1K", "", "64M", 2, 1024},
        // Small block groups with their own bitmaps: one run of metadata per group, 2048 groups.
        RealImageCase{"ManyRuns", "-O ^flex_bg,^metadata_csum,^uninit_bg -g 256", "2G", 2000, 4096}),
    // clang-format on
    [](const ::testing::TestParamInfo<RealImageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Hand-made sparse images: every chunk type, and the ways a header or chunk table can be wrong.

using testutil::put_le32;

std::string chunk(uint16_t type, uint32_t blocks, const std::string& body, int64_t totalSize = -1) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(type & 0xFF);
    h[1] = static_cast<char>(type >> 8);
    put_le32(h, 4, blocks);
    put_le32(h, 8, totalSize >= 0 ? static_cast<uint32_t>(totalSize) : static_cast<uint32_t>(12 + body.size()));
    return h + body;
}
std::string le32_bytes(uint32_t v) {
    std::string b(4, '\0');
    put_le32(b, 0, v);
    return b;
}
std::string raw_chunk(const std::string& data, uint32_t blockSize = kBlock) {
    return chunk(0xCAC1, static_cast<uint32_t>(data.size() / blockSize), data);
}
std::string fill_chunk(uint32_t pattern, uint32_t blocks) { return chunk(0xCAC2, blocks, le32_bytes(pattern)); }
std::string skip_chunk(uint32_t blocks) { return chunk(0xCAC3, blocks, ""); }
std::string crc_chunk(uint32_t crc) { return chunk(0xCAC4, 0, le32_bytes(crc)); }

std::string sparse_file(uint32_t blockSize, uint32_t totalBlocks, const std::vector<std::string>& chunks) {
    std::string s = testutil::sparse_header();
    put_le32(s, 12, blockSize);
    put_le32(s, 16, totalBlocks);
    put_le32(s, 20, static_cast<uint32_t>(chunks.size()));
    for (const std::string& c : chunks) s += c;
    return s;
}

// The CRC-32 the sparse format stores (zlib's): the bitwise reference register, inverted.
uint32_t crc_of(const std::string& bytes) { return ~testutil::reference_crc(0xFFFFFFFFu, bytes.data(), bytes.size()); }

TEST(Blocksieve, SparseCrcIsTheCommonCrc32) { EXPECT_EQ(crc_of("123456789"), 0xCBF43926u); }

const std::string kMagicBlock = crafted_image("D");
const std::string kTwoData = block_for('D', 5) + block_for('l', 6);

struct SparseCase {
    const char* name;
    std::string file;
    std::string err;  // empty: accepted, and the outputs must be those of the simg2img expansion
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class SparseInput : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseInput, MatchesTheExpansionOrIsRefused) {
    const SparseCase& c = GetParam();
    TempDir dir;
    std::string d = dir.path().string();
    write_file(dir / "in.simg", c.file);
    RunResult r = sieve({"in.simg", "o.dat", "o.list"}, d);
    if (!c.err.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(d), std::vector<std::string>{"in.simg"}) << "a refused image must leave no output";
        return;
    }
    std::string simg2img = find_tool("simg2img");
    ASSERT_FALSE(simg2img.empty()) << "simg2img (android-sdk-libsparse-utils) is the oracle here";
    RunResult x = testutil::sh(simg2img + " in.simg expanded.img", d);
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    RunResult e = sieve({"expanded.img", "e.dat", "e.list"}, d);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, e.out);
    // The same warnings, each naming its own input.
    std::string expectedErr = e.err;
    for (size_t at; (at = expectedErr.find("expanded.img")) != std::string::npos;)
        expectedErr.replace(at, 12, "in.simg");
    EXPECT_EQ(r.err, expectedErr);
    EXPECT_TRUE(read_file(dir / "o.dat") == read_file(dir / "e.dat"));
    EXPECT_EQ(read_file(dir / "o.list"), read_file(dir / "e.list"));
}

std::string cut(std::string s, size_t bytes) { return s.substr(0, s.size() - bytes); }

std::string with_le16(std::string s, size_t off, uint16_t v) {
    s[off] = static_cast<char>(v & 0xFF);
    s[off + 1] = static_cast<char>(v >> 8);
    return s;
}

const std::string kPrefix = "Sparse image file in.simg: ";

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, SparseInput,
    // clang-format off
    ::testing::Values(
        SparseCase{"EveryChunkType",
                   sparse_file(kBlock, 12, {raw_chunk(kMagicBlock + kTwoData), skip_chunk(3), fill_chunk(0, 2),
                                            fill_chunk(0x11223344u, 2), raw_chunk(block_for('a', 0)), skip_chunk(1)}),
                   ""},
        // The magic itself comes from a FILL chunk: 0x53 0xEF at every 4-byte step.
        SparseCase{"MagicInAFill", sparse_file(kBlock, 3, {fill_chunk(0x0000EF53u, 3)}), ""},
        SparseCase{"CrcChunksRight",
                   sparse_file(kBlock, 6, {raw_chunk(kMagicBlock), crc_chunk(crc_of(kMagicBlock)), skip_chunk(2),
                                           fill_chunk(0xDEADBEEFu, 1), raw_chunk(kTwoData),
                                           crc_chunk(crc_of(kMagicBlock + std::string(2 * kBlock, '\0') +
                                                            repeat("\xEF\xBE\xAD\xDE", kBlock / 4) + kTwoData))}),
                   ""},
        // Blocks of 1 KiB that end 2 KiB into a 4096-byte block: the partial block is left out.
        SparseCase{"BlocksOf1KAndATail",
                   sparse_file(1024, 14, {raw_chunk(kMagicBlock + kTwoData.substr(0, 2048), 1024), skip_chunk(5),
                                          fill_chunk(0xAABBCCDDu, 3)}),
                   ""},
        SparseCase{"CrcChunkWrong",
                   sparse_file(kBlock, 1, {raw_chunk(kMagicBlock), crc_chunk(0x12345678u)}),
                   kPrefix + "CRC32 chunk 1 holds 0x12345678, the data before it gives 0x" +
                       testutil::hex(crc_of(kMagicBlock)) + "\n"},
        SparseCase{"RawChunkCutShort", cut(sparse_file(kBlock, 3, {raw_chunk(kMagicBlock + kTwoData)}), 100),
                   kPrefix + "chunk 0 at offset 28 is cut short\n"},
        SparseCase{"ChunkHeaderCutShort", cut(sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), skip_chunk(1)}), 5),
                   kPrefix + "chunk 1 at offset 4136 is cut short\n"},
        SparseCase{"FillValueCutShort", cut(sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), fill_chunk(7, 1)}), 2),
                   kPrefix + "chunk 1 at offset 4136 is cut short\n"},
        SparseCase{"MoreBlocksThanTheHeader", sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), skip_chunk(2)}),
                   kPrefix + "chunk 1 at offset 4136 goes past the 2 blocks of the header\n"},
        SparseCase{"FewerBlocksThanTheHeader", sparse_file(kBlock, 5, {raw_chunk(kMagicBlock), skip_chunk(2)}),
                   kPrefix + "the chunks describe 3 blocks, the header 5\n"},
        SparseCase{"FewerChunksThanTheHeader",
                   [] { std::string s = sparse_file(kBlock, 1, {raw_chunk(kMagicBlock)}); put_le32(s, 20, 2); return s; }(),
                   kPrefix + "chunk 1 at offset 4136 is cut short\n"},
        SparseCase{"UnknownChunkType", sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), chunk(0xCAC5, 1, "")}),
                   kPrefix + "chunk 1 at offset 4136 has unknown type 0xcac5\n"},
        SparseCase{"RawChunkSizeWrong", sparse_file(kBlock, 1, {chunk(0xCAC1, 1, kMagicBlock, 12 + 4095)}),
                   kPrefix + "chunk 0 at offset 28 has size 4107 (should be 4108)\n"},
        SparseCase{"FillChunkSizeWrong", sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), chunk(0xCAC2, 1, "abcdefgh")}),
                   kPrefix + "chunk 1 at offset 4136 has size 20 (should be 16)\n"},
        SparseCase{"DontCareWithData", sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), chunk(0xCAC3, 1, "abcd")}),
                   kPrefix + "chunk 1 at offset 4136 has size 16 (should be 12)\n"},
        SparseCase{"CrcChunkWithBlocks", sparse_file(kBlock, 2, {raw_chunk(kMagicBlock), chunk(0xCAC4, 1, "abcd")}),
                   kPrefix + "chunk 1 at offset 4136 is a CRC32 chunk of 1 blocks (should be 0)\n"},
        SparseCase{"MajorVersion2", with_le16(sparse_file(kBlock, 1, {raw_chunk(kMagicBlock)}), 4, 2),
                   kPrefix + "major version 2 is not supported (only 1)\n"},
        SparseCase{"LargerFileHeader", with_le16(sparse_file(kBlock, 1, {raw_chunk(kMagicBlock)}), 8, 32),
                   kPrefix + "header sizes 32 and 12 (should be 28 and 12)\n"},
        SparseCase{"BlockSizeNotAMultipleOf4", sparse_file(1022, 1, {skip_chunk(1)}),
                   kPrefix + "block size 1022 is not a multiple of 4\n"},
        SparseCase{"BlockSizeZero", sparse_file(0, 1, {skip_chunk(1)}), kPrefix + "block size 0 is not a multiple of 4\n"},
        SparseCase{"TooLarge", sparse_file(0xFFFFFFFCu, 0xFFFFFFFFu, {skip_chunk(0xFFFFFFFFu)}),
                   kPrefix + "the image it describes is too large\n"},
        SparseCase{"HeaderCutShort", testutil::sparse_header().substr(0, 20), kPrefix + "the header is cut short\n"},
        // The ext4 test applies to the image described.
        SparseCase{"NoMagicInTheImage", sparse_file(kBlock, 4, {skip_chunk(4)}),
                   "Magic number got 0x0 (should be 0x53ef), make sure input is an ext4fs image.\n"},
        SparseCase{"ImageTooShortForTheMagic", sparse_file(1024, 1, {raw_chunk(std::string(1024, 'x'), 1024)}),
                   "Raw image file in.simg too short, not a valid ext4fs image\n"}),
    // clang-format on
    [](const ::testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// --rebuild refuses a broken list or data file before anything is written.

const std::string kRebuildImage = crafted_image("DDZD");
const std::string kRebuildList = "1\n3\nerase 2,0,4\nnew 4,0,2,3,4\n";

struct RebuildCase {
    const char* name;
    std::string list;      // the text of l.list
    std::string data;      // the bytes of the data file
    std::string dataName;  // d.dat when empty
    std::string err;       // expected standard error; a trailing '*' matches any rest of the line
    std::string output = "out.img";
    std::string listArg = "l.list";
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class RebuildRefuses : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(RebuildRefuses, WithItsMessageAndNothingWritten) {
    const RebuildCase& c = GetParam();
    TempDir dir;
    std::string d = dir.path().string();
    const std::string dataName = c.dataName.empty() ? "d.dat" : c.dataName;
    write_file(dir / "l.list", c.list);
    write_file(dir / dataName, c.data);
    testutil::fs::create_directory(dir / "sub");
    std::vector<std::string> before = names_in(d);
    RunResult r = sieve({"--rebuild", c.listArg, dataName, c.output}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    if (!c.err.empty() && c.err.back() == '*') {
        EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(names_in(d), before) << "a refused rebuild must leave no output and no temporary file";
    EXPECT_EQ(read_file(dir / "l.list"), c.list);
}

std::string brotli_of(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "in", bytes);
    EXPECT_EQ(testutil::sh("brotli -c in > out.br", dir.path().string()).status, 0);
    return read_file(dir / "out.br");
}

RebuildCase list_case(const char* name, const std::string& list, const std::string& err) {
    return {name, list, nonzero_blocks(kRebuildImage), "", "List file l.list " + err + "\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, RebuildRefuses,
    // clang-format off
    ::testing::Values(
        list_case("Version2", "2\n3\nerase 2,0,4\n", "line 1: version 2 is not supported (only version 1)"),
        list_case("Version4", "4\n3\n0\n0\nerase 2,0,4\n", "line 1: version 4 is not supported (only version 1)"),
        list_case("NoVersion", "v1\n", "line 1: not a version number"),
        // 2^64 + 1: a number that wraps to 1 in 64 bits is still too large.
        list_case("VersionWraps", "18446744073709551617\n3\nerase 2,0,4\nnew 4,0,2,3,4\n", "line 1: not a version number"),
        list_case("Empty", "", "line 1: the list ends here (four lines expected)"),
        list_case("EndsAfterTwoLines", "1\n3\n", "line 3: the list ends here (four lines expected)"),
        list_case("CountNotANumber", "1\n-3\nerase 2,0,4\nnew 4,0,2,3,4\n", "line 2: not a block count"),
        list_case("EraseNotFromZero", "1\n3\nerase 2,1,4\nnew 4,0,2,3,4\n", "line 3: expected erase 2,0,TOTAL_BLOCKS"),
        list_case("EraseTooLarge", "1\n3\nerase 2,0,99999999999999999999\nnew 4,0,2,3,4\n",
                  "line 3: expected erase 2,0,TOTAL_BLOCKS"),
        list_case("NotNew", "1\n3\nerase 2,0,4\nnow 4,0,2,3,4\n", "line 4: expected new COUNT,START,END,..."),
        list_case("EmptyNumber", "1\n3\nerase 2,0,4\nnew 4,0,,3,4\n", "line 4: expected new COUNT,START,END,..."),
        list_case("OddCount", "1\n3\nerase 2,0,4\nnew 3,0,2,3\n", "line 4: the count 3 is odd (two numbers a range)"),
        list_case("CountTooSmall", "1\n3\nerase 2,0,4\nnew 2,0,2,3,4\n", "line 4: more numbers than the count 2"),
        list_case("CountTooLarge", "1\n3\nerase 2,0,4\nnew 6,0,2,3,4\n",
                  "line 4: the count 6 does not match the 4 numbers after it"),
        list_case("PastTheImage", "1\n3\nerase 2,0,4\nnew 4,0,2,4,5\n",
                  "line 4: range 2 ends at 5, past the 4 blocks of the erase range"),
        list_case("OutOfOrder", "1\n3\nerase 2,0,4\nnew 4,3,4,0,2\n",
                  "line 4: range 2 starts at 0, before the end of the range before it"),
        list_case("Overlapping", "1\n3\nerase 2,0,4\nnew 4,0,2,1,2\n",
                  "line 4: range 2 starts at 1, before the end of the range before it"),
        list_case("EmptyRange", "1\n3\nerase 2,0,4\nnew 4,0,2,3,3\n", "line 4: range 2 (3,3) is empty"),
        list_case("BlocksDisagree", "1\n4\nerase 2,0,4\nnew 4,0,2,3,4\n", "line 4: the ranges hold 3 blocks, line 2 says 4"),
        list_case("NumberTooLarge", "1\n3\nerase 2,0,4\nnew 4,0,99999999999999999999\n", "line 4: number too large"),
        list_case("FifthLine", kRebuildList + "erase 2,0,4\n", "line 5: text after the new line"),
        RebuildCase{"DataTooShort", kRebuildList, nonzero_blocks(kRebuildImage).substr(0, 2 * kBlock), "",
                    "Data file d.dat: it holds 8192 bytes, the list needs 12288 (3 blocks)\n"},
        RebuildCase{"DataTooLong", kRebuildList, nonzero_blocks(kRebuildImage) + "x", "",
                    "Data file d.dat: it holds 12289 bytes, the list needs 12288 (3 blocks)\n"},
        RebuildCase{"BrotliTooShort", kRebuildList, brotli_of(nonzero_blocks(kRebuildImage).substr(0, 2 * kBlock)),
                    "d.dat.br", "Data file d.dat.br: it holds 8192 bytes, the list needs 12288 (3 blocks)\n"},
        RebuildCase{"BrotliTooLong", kRebuildList, brotli_of(nonzero_blocks(kRebuildImage) + "x"), "d.dat.br",
                    "Data file d.dat.br: it holds more than the 3 blocks the list needs\n"},
        RebuildCase{"BrotliCutShort", kRebuildList, cut(brotli_of(nonzero_blocks(kRebuildImage)), 3), "d.dat.br",
                    "Cannot read data file d.dat.br: the brotli stream is cut short\n"},
        RebuildCase{"BrotliThenMore", kRebuildList, brotli_of(nonzero_blocks(kRebuildImage)) + "x", "d.dat.br",
                    "Cannot read data file d.dat.br: bytes after the end of the brotli stream\n"},
        RebuildCase{"NotBrotli", kRebuildList, nonzero_blocks(kRebuildImage), "d.dat.br",
                    "Cannot read data file d.dat.br: damaged brotli stream (*"},
        RebuildCase{"ListMissing", kRebuildList, "", "", "Cannot open list file none: No such file or directory\n",
                    "out.img", "none"},
        RebuildCase{"ListIsDirectory", kRebuildList, "", "", "Cannot open list file sub: Is a directory\n", "out.img",
                    "sub"},
        RebuildCase{"OutputIsTheList", kRebuildList, nonzero_blocks(kRebuildImage), "",
                    "Cannot create image file l.list: the same file as list file l.list\n", "l.list"},
        RebuildCase{"OutputIsTheData", kRebuildList, nonzero_blocks(kRebuildImage), "",
                    "Cannot create image file d.dat: the same file as data file d.dat\n", "d.dat"},
        RebuildCase{"OutputIsADevice", kRebuildList, nonzero_blocks(kRebuildImage), "",
                    "Cannot create image file /dev/null: not a regular file\n", "/dev/null"},
        RebuildCase{"OutputDirectoryMissing", kRebuildList, nonzero_blocks(kRebuildImage), "",
                    "Cannot create image file nodir/out.img: No such file or directory\n", "nodir/out.img"}),
    [](const ::testing::TestParamInfo<RebuildCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Blocksieve, RebuildOfTheWorkedExample) {
    TempDir dir;
    std::string d = dir.path().string();
    write_file(dir / "l.list", kRebuildList);
    write_file(dir / "d.dat", nonzero_blocks(kRebuildImage));
    RunResult r = sieve({"--rebuild", "l.list", "d.dat", "out.img"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + counts(3, 1, 4));
    EXPECT_TRUE(read_file(dir / "out.img") == kRebuildImage);
    // A list without its last line feed, and one with no data at all.
    write_file(dir / "empty.list", "1\n0\nerase 2,0,3\nnew 0");
    write_file(dir / "empty.dat", "");
    r = sieve({"--rebuild", "empty.list", "empty.dat", "zero.img"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "zero.img") == std::string(3 * kBlock, '\0'));
}

// ---------------------------------------------------------------------------------------------
// Options.

TEST(Blocksieve, BrotliOptionAndItsDefaultName) {
    TempDir dir;
    std::string d = dir.path().string();
    std::string img = crafted_image("DZDDZZD");
    write_file(dir / "system.img", img);
    RunResult r = sieve({"--brotli"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"system.img", "system.new.dat.br", "system.transfer.list"}));
    ASSERT_EQ(testutil::sh("brotli -d -c system.new.dat.br > plain", d).status, 0);
    EXPECT_TRUE(read_file(dir / "plain") == nonzero_blocks(img));
    EXPECT_EQ(read_file(dir / "system.transfer.list"), expected_list(img));
    for (const char* q : {"--brotli=0", "--brotli=11"}) {
        r = sieve({q, "system.img", "q.br", "q.list"}, d);
        ASSERT_EQ(r.status, 0) << q << r.err;
        ASSERT_EQ(testutil::sh("brotli -d -c q.br > plain", d).status, 0);
        EXPECT_TRUE(read_file(dir / "plain") == nonzero_blocks(img)) << q;
    }
}

// Options stand anywhere before "--": after the image too. "--" ends them, for a path that begins
// with a dash.
TEST(Blocksieve, OptionsAnywhereAndTheEndOfOptions) {
    TempDir dir;
    std::string d = dir.path().string();
    std::string img = crafted_image("DZDDZZD");
    write_file(dir / "system.img", img);
    write_file(dir / "-weird.img", img);
    RunResult r = sieve({"system.img", "--brotli"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(d),
              (std::vector<std::string>{"-weird.img", "system.img", "system.new.dat.br", "system.transfer.list"}));
    ASSERT_EQ(testutil::sh("brotli -d -c system.new.dat.br > plain", d).status, 0);
    EXPECT_TRUE(read_file(dir / "plain") == nonzero_blocks(img));

    r = sieve({"--", "-weird.img", "-w.dat", "-w.list", "--brotli"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "-w.dat") == nonzero_blocks(img)) << "a plain data file: --brotli came after --";
    EXPECT_EQ(read_file(dir / "-w.list"), expected_list(img));
    EXPECT_FALSE(file_exists(dir / "--brotli"));

    r = sieve({"--rebuild", "--", "-w.list", "-w.dat", "-rebuilt.img"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "-rebuilt.img") == img);
}

// -q prints only failures and warnings, wherever it stands before "--"; after it, it is a path.
TEST(Blocksieve, QuietPrintsOnlyFailuresAndWarnings) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
        std::vector<std::string> written;  // the files the run adds
    };
    const std::string odd = crafted_image("DZD", "tail");
    // clang-format off
    const std::vector<Case> cases = {
        {{"-q"}, "", "", 0, {"system.new.dat", "system.transfer.list"}},
        {{"system.img", "o.dat", "o.list", "--quiet"}, "", "", 0, {"o.dat", "o.list"}},
        {{"-q", "--brotli", "odd.img", "o.br", "o.list"}, "", trailing_warning("odd.img", 4), 0, {"o.br", "o.list"}},
        {{"--rebuild", "-q", "l.list", "d.dat", "r.img"}, "", "", 0, {"r.img"}},
        {{"-q", "missing.img", "o.dat", "o.list"}, "",
         "Open raw image file missing.img error: No such file or directory\n", 1, {}},
        {{"--", "-q"}, kBanner, "Open raw image file -q error: No such file or directory\n", 1, {}},
        {{"-q", "--version"}, std::string("blocksieve ") + FWPACK_VERSION + "\n", "", 0, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        const std::string d = dir.path().string();
        write_file(dir / "system.img", crafted_image("DZD"));
        write_file(dir / "odd.img", odd);
        write_file(dir / "l.list", kRebuildList);
        write_file(dir / "d.dat", nonzero_blocks(kRebuildImage));
        RunResult r = sieve(c.args, d);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> names = {"d.dat", "l.list", "odd.img", "system.img"};
        names.insert(names.end(), c.written.begin(), c.written.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names_in(d), names);
    }
}

TEST(Blocksieve, BadOptionsAreRefusedBeforeAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--brotli=12"}, "Brotli quality 12: not a number from 0 to 11\n"},
        {{"--brotli=x", "system.img"}, "Brotli quality x: not a number from 0 to 11\n"},
        {{"--brotli="}, "Brotli quality '': not a number from 0 to 11\n"},
        {{"--brotli=007"}, "Brotli quality 007: not a number from 0 to 11\n"},
        {{"system.img", "o.dat", "o.list", "--brotli=99"}, "Brotli quality 99: not a number from 0 to 11\n"},
        {{"--rebuild", "a", "b"}, "usage: blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n"},
        {{"--rebuild", "a", "b", "c", "d"}, "usage: blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n"},
        {{"a", "b", "--rebuild"}, "usage: blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n"},
        {{"--brotli", "--rebuild", "a", "b", "c"},
         "Option --brotli: not with --rebuild (a data file ending in .br is read as brotli)\n"},
        // Unknown options, wherever they stand before "--", even after the paths or with --help.
        {{"--brotil"}, "Option --brotil: not an option of blocksieve (see blocksieve --help)\n"},
        {{"system.img", "--brotil"}, "Option --brotil: not an option of blocksieve (see blocksieve --help)\n"},
        {{"system.img", "o.dat", "o.list", "extra", "-x"},
         "Option -x: not an option of blocksieve (see blocksieve --help)\n"},
        {{"--help", "--bogus"}, "Option --bogus: not an option of blocksieve (see blocksieve --help)\n"},
        {{"--rebuild=yes"}, "Option --rebuild=yes: not an option of blocksieve (see blocksieve --help)\n"},
        {{"-"}, "Option -: not an option of blocksieve (see blocksieve --help)\n"},
        {{"-\x1b[2J"}, "Option -\\x1B[2J: not an option of blocksieve (see blocksieve --help)\n"},
    };
    // clang-format on
    TempDir dir;
    write_file(dir / "system.img", crafted_image("DZD"));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = sieve(c.args, dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"system.img"});
    }
}

// ---------------------------------------------------------------------------------------------
// Races made deterministic: blocksieve is held (stopped) right after a known system call, the
// files around it are changed, and it is let go.

// An image whose every block is data: `blocks` blocks, each with its number in its first bytes.
void write_dense_image(const std::string& path, size_t blocks) {
    std::string img = crafted_image("D");
    img.resize(blocks * kBlock, '\x5a');
    for (size_t b = 1; b < blocks; ++b) memcpy(&img[b * kBlock], &b, sizeof b);
    write_file(path, img);
}

// blocksieve in `cwd`, held at `at`; standard output to /dev/null, standard error kept for err().
class HeldSieve {
public:
    HeldSieve(const std::vector<std::string>& args, const std::string& cwd, const testutil::HoldPoint& at)
        : errPath_(cwd + ".stderr"),
          devNull_(open("/dev/null", O_WRONLY | O_CLOEXEC)),
          errFd_(open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
          program_(words(args), cwd, at, devNull_, errFd_) {
        close(devNull_);
        close(errFd_);
    }
    ~HeldSieve() { unlink(errPath_.c_str()); }
    bool held() const { return program_.held(); }
    pid_t pid() const { return program_.pid(); }
    // Lets it run on to its end: its exit status.
    int go_on() {
        program_.go_on();
        const int st = program_.wait();
        EXPECT_FALSE(program_.timedOut()) << "blocksieve did not end by itself";
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string err() const { return read_file(errPath_); }

private:
    static std::vector<std::string> words(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testutil::kBlocksieve};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string errPath_;
    int devNull_, errFd_;
    testutil::HeldProgram program_;
};

const char kNotHeld[] = "blocksieve was not held (strace is needed: scripts/deps.sh --test installs it)";

// An image that shrinks while it is read: status 1, a message, and no output. blocksieve is held
// once it knows where the image's data lies (its third lseek() of the image: to the end, then to
// the start and the end of the data), its outputs begun; the image is cut to half, and it goes on.
TEST(Blocksieve, ImageThatShrinksWhileReadIsRefused) {
    constexpr size_t kBlocks = 2048;  // 8 MiB, read ahead in pieces of 64 blocks
    TempDir dir;
    std::string d = dir.path().string();
    write_dense_image(dir / "in.img", kBlocks);
    HeldSieve run({"in.img", "o.dat", "o.list"}, d, {"lseek", dir / "in.img", 3});
    ASSERT_TRUE(run.held()) << kNotHeld;
    ASSERT_EQ(truncate((dir / "in.img").c_str(), static_cast<off_t>(kBlocks / 2 * kBlock)), 0);
    EXPECT_EQ(run.go_on(), 1);
    EXPECT_EQ(run.err(), "Open input raw image file in.img error: unexpected end of file\n");
    EXPECT_EQ(names_in(d), std::vector<std::string>{"in.img"});
}

// The list cannot be put in place after the data file was: the old data file comes back (or the new
// one goes, when there was none), so the pair on disk is the old one. blocksieve is held after its
// first linkat() call, the backup name of an old data file (made or not), which comes before either
// output is put in place, and the list's name is made a directory.
TEST(Blocksieve, FailedListRenamePutsTheOldDataBack) {
    for (bool oldData : {true, false}) {
        SCOPED_TRACE(oldData ? "an old data file" : "no old data file");
        TempDir dir;
        std::string d = dir.path().string();
        write_dense_image(dir / "in.img", 64);
        testutil::fs::create_directory(dir / "ld");
        if (oldData) write_file(dir / "o.dat", "old data");
        HeldSieve run({"in.img", "o.dat", "ld/o.list"}, d, {"linkat", "", 1});
        ASSERT_TRUE(run.held()) << kNotHeld;
        EXPECT_EQ(names_in(dir / "ld"), std::vector<std::string>{}) << "the list was put in place before its time";
        testutil::fs::create_directory(dir / "ld/o.list");
        EXPECT_EQ(run.go_on(), 1);
        EXPECT_EQ(run.err(), "Cannot write list file ld/o.list: Is a directory\n");
        if (oldData) {
            EXPECT_EQ(read_file(dir / "o.dat"), "old data");
            EXPECT_EQ(names_in(d), (std::vector<std::string>{"in.img", "ld", "o.dat"}));
        } else {
            EXPECT_EQ(names_in(d), (std::vector<std::string>{"in.img", "ld"}));
        }
        EXPECT_EQ(names_in(dir / "ld"), std::vector<std::string>{"o.list"});
    }
}

// A directory of the outputs swapped for a link to another directory while blocksieve is held at
// the old data file's second name (its first linkat()): every step of the pair commit goes on in
// the directory it opened, and nothing in the other one is touched, not even a file that has the
// second name's exact name there. Once the pair is put in place, once with the list's name made a
// directory (the old data file comes back).
TEST(Blocksieve, PairCommitStaysInTheDirectoryItOpened) {
    for (bool listFails : {false, true}) {
        SCOPED_TRACE(listFails ? "the list cannot be put in place" : "the pair is put in place");
        TempDir dir;
        const std::string d = dir.path().string();
        write_dense_image(dir / "in.img", 64);
        testutil::fs::create_directory(dir / "out");
        write_file(dir / "out/o.dat", "old data");
        write_file(dir / "out/o.list", "old list");
        HeldSieve run({"in.img", "out/o.dat", "out/o.list"}, d, {"linkat", "", 1});
        ASSERT_TRUE(run.held()) << kNotHeld;
        const std::string backup = ".o.dat.blocksieve-old-" + std::to_string(run.pid()) + "-0";
        ASSERT_TRUE(file_exists(dir / ("out/" + backup)));
        testutil::fs::rename(dir / "out", dir / "moved");
        testutil::fs::create_directory(dir / "other");
        for (const std::string name : {"o.dat", "o.list", backup.c_str()})
            write_file(dir / ("other/" + name), "not ours");
        testutil::fs::create_directory_symlink("other", dir / "out");
        if (listFails) {
            testutil::fs::remove(dir / "moved/o.list");
            testutil::fs::create_directory(dir / "moved/o.list");
        }
        EXPECT_EQ(run.go_on(), listFails ? 1 : 0);
        for (const std::string name : {"o.dat", "o.list", backup.c_str()}) {
            const std::string victim = dir / ("other/" + name);
            EXPECT_TRUE(file_exists(victim) && read_file(victim) == "not ours") << name;
        }
        EXPECT_EQ(names_in(dir / "other"), (std::vector<std::string>{backup, "o.dat", "o.list"}));
        EXPECT_EQ(names_in(dir / "moved"), (std::vector<std::string>{"o.dat", "o.list"}));
        if (listFails) {
            EXPECT_EQ(run.err(), "Cannot write list file out/o.list: Is a directory\n");
            EXPECT_EQ(read_file(dir / "moved/o.dat"), "old data");
        } else {
            EXPECT_EQ(run.err(), "");
            EXPECT_TRUE(read_file(dir / "moved/o.dat") == nonzero_blocks(read_file(dir / "in.img")));
        }
    }
}

// Text of `bytes` bytes: lines of words from a vocabulary of a few thousand, the same every time
// (compressible as a file system of logs and scripts is, which gives the encoder most to keep).
std::string words_text(size_t bytes) {
    uint32_t x = 1;
    const auto next = [&x] { return x = x * 1103515245u + 12345u; };
    std::vector<std::string> words(5000);
    for (std::string& w : words)
        for (size_t n = 2 + (next() >> 16) % 8; n > 0; --n) w += static_cast<char>('a' + (next() >> 16) % 26);
    std::string text;
    while (text.size() < bytes) {
        for (int i = 0; i < 12; ++i) text += words[(next() >> 8) % words.size()] + (i == 11 ? "\n" : " ");
    }
    text.resize(bytes);
    return text;
}

// The peak memory of --brotli at its default quality, the data compressed and about to be put in
// place (blocksieve held at its first fsync()): within the budget of 16 MiB, however much data
// there is. The encoder would otherwise gather 4 MiB of input before it emits any, with a command
// for every two bytes of it. The file is a standard brotli stream: the brotli command expands it
// to the plain data file.
TEST(Blocksieve, BrotliAtTheDefaultQualityStaysWithinSixteenMebibytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime's own memory would be measured";
#endif
    TempDir dir;
    const std::string d = dir.path().string();
    write_file(dir / "in.img", crafted_image("D") + words_text(6 << 20));
    HeldSieve run({"--brotli", "in.img", "o.dat.br", "o.list"}, d, {"fsync", "", 1});
    ASSERT_TRUE(run.held()) << kNotHeld;
    const std::string status = read_file("/proc/" + std::to_string(run.pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos) << status;
    const long peakKib = std::strtol(status.c_str() + at + 6, nullptr, 10);
    EXPECT_EQ(run.go_on(), 0);
    EXPECT_GT(peakKib, 0);
    EXPECT_LE(peakKib, 16 << 10) << "peak resident set " << peakKib << " KiB";
    ASSERT_EQ(sieve({"-q", "in.img", "plain.dat", "plain.list"}, d).status, 0);
    ASSERT_EQ(testutil::sh("brotli -d -c o.dat.br > expanded.dat", d).status, 0);
    EXPECT_TRUE(read_file(dir / "expanded.dat") == read_file(dir / "plain.dat"));
}

// blocksieve under strace with `injections` (its -e inject= options), in `cwd`.
RunResult sieve_with_faults(const std::string& injections, const std::vector<std::string>& args,
                            const std::string& cwd) {
    std::string line =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec strace -f -qq -o /dev/null "
        "-e trace=linkat,renameat,unlinkat,fsync " +
        injections + " '" + testutil::kBlocksieve + "' -q";
    for (const std::string& a : args) line += " '" + a + "'";
    return testutil::sh(line, cwd);
}

// Each step of the pair commit failed (with strace), alone and with the step that would undo it:
// after every run the data file and the list are both old or both new, but where the message says
// which one is new; the old data file is never lost (its second name stays when it is its only
// one, or when it cannot be removed, and the message names it); every failure has a message and
// status 1, and a second name that stays after a new pair is a warning only. The calls come in
// this order: linkat (the second name; none is made when there is no old data file), fsync of
// each file, renameat (an existing name) or linkat (a new one) of the data file and of the list,
// fsync of the directory, unlinkat of the second name (or of a new data file taken back).
TEST(Blocksieve, EveryStepOfThePairCommitFailedLeavesAWholePair) {
    ASSERT_TRUE(testutil::have_program("strace")) << "strace is needed (scripts/deps.sh --test installs it)";
    struct Case {
        const char* name;
        bool oldPair;  // the run replaces an older pair (otherwise both names are new)
        std::string injections;
        int status;
        std::string err;   // "@" stands for the second name
        const char* data;  // what the data file holds after: "old", "new" or "none"
        const char* list;
        bool backupStays;  // the second name stays, holding the old data file
    };
    const std::string eio = "Input/output error";
    const std::string notPutBack =
        "Cannot put back data file o.dat as it was: the new one stays, list file o.list is not new";
    // clang-format off
    const std::vector<Case> cases = {
        {"second name cannot be made", true, "-e inject=linkat:error=EIO:when=1", 1,
         "Cannot write data file o.dat: " + eio + "\n", "old", "old", false},
        {"second name cannot be made, nor the list renamed", true,
         "-e inject=linkat:error=EIO:when=1 -e inject=renameat:error=EIO:when=2", 1,
         "Cannot write data file o.dat: " + eio + "\n", "old", "old", false},
        {"second name interrupted", true, "-e inject=linkat:error=EINTR:when=1", 0, "", "new", "new", false},
        {"data flush fails", true, "-e inject=fsync:error=EIO:when=1", 1,
         "Cannot write data file o.dat: " + eio + "\n", "old", "old", false},
        {"list flush fails", true, "-e inject=fsync:error=EIO:when=2", 1,
         "Cannot write list file o.list: " + eio + "\n", "old", "old", false},
        {"data rename fails", true, "-e inject=renameat:error=EIO:when=1", 1,
         "Cannot write data file o.dat: " + eio + "\n", "old", "old", false},
        {"list rename fails", true, "-e inject=renameat:error=EIO:when=2", 1,
         "Cannot write list file o.list: " + eio + "\n", "old", "old", false},
        {"list rename fails, and the old data file's way back", true, "-e inject=renameat:error=EIO:when=2+", 1,
         "Cannot write list file o.list: " + eio + "\n" + notPutBack + "; the old one is @ beside it\n", "new", "old",
         true},
        {"directory flush fails", true, "-e inject=fsync:error=EIO:when=3", 1,
         "Cannot write list file o.list: " + eio + "\n", "new", "new", false},
        {"second name cannot be removed", true, "-e inject=unlinkat:error=EIO:when=1", 0,
         "Cannot remove old data file @ beside o.dat: " + eio + "\n", "new", "new", true},
        {"second name removal interrupted", true, "-e inject=unlinkat:error=EINTR:when=1", 0, "", "new", "new", false},
        {"new list cannot be linked", false, "-e inject=linkat:error=EIO:when=3", 1,
         "Cannot write list file o.list: " + eio + "\n", "none", "none", false},
        {"new list cannot be linked, nor the new data file taken back", false,
         "-e inject=linkat:error=EIO:when=3 -e inject=unlinkat:error=EIO:when=1", 1,
         "Cannot write list file o.list: " + eio + "\n" + notPutBack + "\n", "new", "none", false},
    };
    // clang-format on
    TempDir dir;
    write_dense_image(dir / "in.img", 16);
    ASSERT_EQ(sieve({"-q", "in.img", "o.dat", "o.list"}, dir.path().string()).status, 0);
    const std::map<std::string, std::string> made = {{"o.dat", read_file(dir / "o.dat")},
                                                     {"o.list", read_file(dir / "o.list")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const std::string d = run.path().string();
        testutil::fs::copy_file(dir / "in.img", run / "in.img");
        const std::map<std::string, std::string> old = {{"o.dat", "old data"}, {"o.list", "old list"}};
        if (c.oldPair)
            for (const auto& [name, bytes] : old) write_file(run / name, bytes);
        const RunResult r = sieve_with_faults(c.injections, {"in.img", "o.dat", "o.list"}, d);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> names = names_in(d);
        std::string backup;
        for (const std::string& n : names)
            if (n.rfind(".o.dat.blocksieve-old-", 0) == 0) backup = n;
        std::string err = c.err;
        if (const size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, backup);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(!backup.empty(), c.backupStays) << "second name " << backup;
        if (!backup.empty()) {
            EXPECT_EQ(read_file(run / backup), "old data");
        }
        std::vector<std::string> expected = {"in.img"};
        if (!backup.empty()) expected.push_back(backup);
        for (const auto& [name, what] : {std::pair{"o.dat", c.data}, std::pair{"o.list", c.list}}) {
            if (std::string(what) == "none") continue;
            expected.push_back(name);
            const std::string& bytes = std::string(what) == "old" ? old.at(name) : made.at(name);
            EXPECT_TRUE(file_exists(run / name) && read_file(run / name) == bytes) << name << " is not " << what;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

}  // namespace
