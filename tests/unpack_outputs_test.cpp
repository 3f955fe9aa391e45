// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -d against what stands in its out directory and against its own archive: every output
// replaces the entry that has its name (a symbolic or hard link, a named pipe, a device) without
// writing through it, is never the archive, never adds up to more than the archive holds, and is
// whole from one run even when two runs share the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kVictim = "the victim's bytes, which no unpack may change";

// Each entry of `dir` by name: "file:" and its bytes, or its kind.
std::map<std::string, std::string> entries_of(const std::string& dir) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const fs::file_status st = fs::symlink_status(e.path());
        if (fs::is_symlink(st)) {
            found[name] = "link:" + fs::read_symlink(e.path()).string();
        } else if (fs::is_regular_file(st)) {
            found[name] = "file:" + read_file(e.path().string());
        } else if (fs::is_directory(st)) {
            found[name] = "dir";
        } else {
            found[name] = "special";
        }
    }
    return found;
}

// Every temporary file left anywhere under `dir`.
std::vector<std::string> temporaries_under(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".fwtmp-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

std::string cfg_of(const std::vector<std::pair<std::string, std::string>>& normal, const std::string& verifySub,
                   const std::string& verifyMain) {
    std::string cfg = "[LIST_NORMAL]\r\n";
    for (const auto& [sub, main] : normal) cfg += cfg_line(sub + "." + main, main, sub);
    return cfg + "\r\n[LIST_VERIFY]\r\n" + cfg_line(verifySub + "." + verifyMain, verifyMain, verifySub);
}

// The image every case unpacks, and what a clean unpack of it writes.
ImagePlan the_plan() {
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = "kernel bytes"},
                  {.mainType = "img", .subType = "firmware", .data = "firmware bytes"},
                  {.mainType = "APP", .subType = "app", .data = "app bytes"},
                  {.mainType = "VERIFY", .subType = "app", .data = "sha1sum " + std::string(40, 'a'), .verify = 1}};
    return plan;
}

// clang-format off
const std::map<std::string, std::string> kUnpacked = {
    {"boot.KERNEL", "file:kernel bytes"},
    {"firmware.img", "file:firmware bytes"},
    {"app.APP", "file:app bytes"},
    {"image.cfg", "file:" + cfg_of({{"boot", "KERNEL"}, {"firmware", "img"}}, "app", "APP")}};

struct OutCase {
    const char* name;
    std::string setup;              // shell line run in DIR, which holds image.img, victim and out/
    std::string cwd;                // where the unpack runs, relative to DIR
    std::vector<std::string> args;  // after -d
    std::string archive;            // the archive afterwards, relative to DIR
    std::string err;                // exact standard error
    int status;
    std::map<std::string, std::string> out;  // DIR/out afterwards
};
// clang-format on

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

const std::string kRefused = "cannot create item file ";

class UnpackOutputs : public ::testing::TestWithParam<OutCase> {};

TEST_P(UnpackOutputs, NeverWritesThroughWhatStandsThereNorOverTheArchive) {
    const OutCase& c = GetParam();
    TempDir dir;
    const std::string image = build_image(the_plan());
    write_file(dir / "image.img", image);
    write_file(dir / "victim", kVictim);
    fs::create_directory(dir / "out");
    const RunResult made = sh(c.setup, dir.path().string());
    if (made.status != 0) GTEST_SKIP() << "cannot set up \"" << c.setup << "\" here: " << made.err;
    auto besideBefore = entries_of(dir.path().string());

    std::vector<std::string> argv = {"timeout", "--preserve-status", "-s", "KILL", "30", kFwpack, "-d"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv, dir / c.cwd);
    EXPECT_NE(r.status, 128 + SIGKILL) << "the unpack hung";
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir / c.archive), image) << "the archive changed";
    EXPECT_EQ(read_file(dir / "victim"), kVictim) << "the victim changed";
    EXPECT_EQ(entries_of(dir / "out"), c.out);
    EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
    auto besideAfter = entries_of(dir.path().string());
    besideAfter["out"] = besideBefore["out"] = "";
    EXPECT_EQ(besideAfter, besideBefore) << "the unpack wrote beside its out directory";
}

// clang-format off
const OutCase kOutCases[] = {
    {"archive_in_its_own_directory_named_like_an_item", "mv image.img out/firmware.img", "out", {"firmware.img"},
     "out/firmware.img", kRefused + "firmware.img: the same file as image firmware.img\n", 255,
     {{"firmware.img", "file:" + build_image(the_plan())}}},
    {"archive_named_image_cfg_in_the_out_directory", "mv image.img out/image.cfg", "", {"out/image.cfg", "out"},
     "out/image.cfg", "cannot create configuration file out/image.cfg: the same file as image out/image.cfg\n", 255,
     {{"image.cfg", "file:" + build_image(the_plan())}}},
    {"symbolic_link_to_the_archive", "ln -s ../image.img out/boot.KERNEL", "", {"image.img", "out"}, "image.img",
     kRefused + "out/boot.KERNEL: the same file as image image.img\n", 255, {{"boot.KERNEL", "link:../image.img"}}},
    {"hard_link_to_the_archive", "ln image.img out/app.APP", "", {"image.img", "out"}, "image.img",
     kRefused + "out/app.APP: the same file as image image.img\n", 255, {{"app.APP", "file:" + build_image(the_plan())}}},
    {"symbolic_link_to_a_victim_is_replaced", "ln -s ../victim out/boot.KERNEL", "", {"image.img", "out"}, "image.img",
     "", 0, kUnpacked},
    {"hard_link_to_a_victim_is_replaced", "ln victim out/boot.KERNEL", "", {"image.img", "out"}, "image.img", "", 0,
     kUnpacked},
    {"image_cfg_a_link_to_a_victim_is_replaced", "ln -s ../victim out/image.cfg", "", {"image.img", "out"},
     "image.img", "", 0, kUnpacked},
    {"named_pipe_is_replaced_without_a_wait", "mkfifo out/boot.KERNEL", "", {"image.img", "out"}, "image.img", "", 0,
     kUnpacked},
    {"device_node_is_replaced", "mknod out/boot.KERNEL c 1 3", "", {"image.img", "out"}, "image.img", "", 0,
     kUnpacked},
    {"directory_of_the_item_s_name_is_refused", "mkdir out/firmware.img && touch out/firmware.img/inside", "",
     {"image.img", "out"}, "image.img", kRefused + "out/firmware.img: Is a directory\nfailed to create out file : out/firmware.img \n", 255,
     {{"boot.KERNEL", "file:kernel bytes"},
      {"firmware.img", "dir"},
      {"image.cfg", "file:[LIST_NORMAL]\r\n" + cfg_line("boot.KERNEL", "KERNEL", "boot")}}},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Faults, UnpackOutputs, ::testing::ValuesIn(kOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 512 KiB image whose 4096 entries all cover the whole file would write 2 GiB: refused before
// anything is written.
TEST(UnpackBounds, ItemsThatOverlapBeyondTheArchiveAreRefused) {
    constexpr uint32_t kEntries = 4096;
    const uint64_t size = 64 + 128ull * kEntries;
    ImagePlan plan;
    for (uint32_t i = 0; i < kEntries; ++i) {
        plan.items.push_back(
            {.mainType = "M", .subType = numbered("s", i), .data = "", .dataOffset = 0, .itemSize = size});
    }
    TempDir dir;
    const std::string image = build_image(plan);
    ASSERT_EQ(image.size(), size);
    write_file(dir / "image.img", image);
    fs::create_directory(dir / "out");
    const RunResult r = run({kFwpack, "-d", dir / "image.img", dir / "out"});
    EXPECT_EQ(r.err, "cannot unpack image " + (dir / "image.img") + ": its items would write " +
                         std::to_string(kEntries * size) + " bytes, more than its " + std::to_string(size) +
                         " (their data overlap)\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(entries_of(dir / "out").empty());

    // Overlapping items that fit in the archive unpack as any others.
    plan.items.resize(2);
    plan.items[0] = {.mainType = "M", .subType = "whole", .data = "0123456789"};
    plan.items[1] = {.mainType = "M", .subType = "tail", .data = "", .dataOffset = 64 + 2 * 128 + 6, .itemSize = 4};
    write_file(dir / "image.img", build_image(plan));
    const RunResult fits = run({kFwpack, "-d", dir / "image.img", dir / "out"});
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(read_file(dir / "out/tail.M"), "6789");
}

// Thousands of items under a low limit of open files: the item files that wait for the check's
// verdict give up their descriptors, and every one is put in place whole.
TEST(UnpackBounds, ThousandsOfItemsNeedFewDescriptors) {
    ImagePlan plan;
    for (uint32_t i = 0; i < 3000; ++i)
        plan.items.push_back({.mainType = "D", .subType = numbered("s", i), .data = random_bytes(20 + i % 9, i)});
    TempDir dir;
    write_file(dir / "image.img", build_image(plan));
    fs::create_directory(dir / "out");
    const RunResult r = sh("ulimit -n 64 && '" + kFwpack + "' -d image.img out >/dev/null", dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const ItemPlan& item : plan.items) {
        ASSERT_EQ(read_file(dir / ("out/" + item.subType + ".D")), item.data) << item.subType;
    }
    EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});

    // Items whose data overlap across a block of the read, more of them being written at once than
    // the run keeps open.
    ImagePlan overlapping;
    const std::string data = random_bytes(300 << 10, 9);
    overlapping.items.push_back({.mainType = "D", .subType = "whole", .data = data});
    const uint64_t start = 64 + 128 * 21, at = (256 << 10) - 60;
    for (uint32_t i = 0; i < 20; ++i)
        overlapping.items.push_back(
            {.mainType = "D", .subType = numbered("o", i), .data = "", .dataOffset = at + i, .itemSize = 100});
    write_file(dir / "image.img", build_image(overlapping));
    const RunResult o = sh("ulimit -n 64 && '" + kFwpack + "' -d image.img out >/dev/null", dir.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(read_file(dir / ("out/" + numbered("o", i) + ".D")), data.substr(at - start + i, 100));
}

// Two unpacks of different images into one directory at once, again and again: every file is
// whole, from one image or the other.
TEST(UnpackConcurrency, TwoRunsIntoOneDirectoryLeaveWholeFiles) {
    ImagePlan a, b;
    const std::vector<std::string> subs = {"one", "two", "three", "four"};
    for (size_t i = 0; i < subs.size(); ++i) {
        a.items.push_back({.mainType = "DATA", .subType = subs[i], .data = random_bytes(1 << 20, 100 + i)});
        b.items.push_back({.mainType = "DATA", .subType = subs[i], .data = random_bytes(1 << 20, 200 + i)});
    }
    b.items.push_back({.mainType = "ONLY", .subType = "b", .data = "only in b"});
    TempDir dir;
    write_file(dir / "a.img", build_image(a));
    write_file(dir / "b.img", build_image(b));
    fs::create_directory(dir / "out");
    std::string cfgA = "[LIST_NORMAL]\r\n", cfgB;
    for (const auto& sub : subs) cfgA += cfg_line(sub + ".DATA", "DATA", sub);
    cfgB = cfgA + cfg_line("b.ONLY", "ONLY", "b");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const RunResult r = sh("'" + kFwpack + "' -d a.img out >/dev/null & p=$!; '" + kFwpack +
                                   "' -d b.img out >/dev/null; s=$?; wait $p; exit $((s | $?))",
                               dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t i = 0; i < subs.size(); ++i) {
            const std::string got = read_file(dir / ("out/" + subs[i] + ".DATA"));
            EXPECT_TRUE(got == a.items[i].data || got == b.items[i].data) << subs[i] << " is a mix of both";
        }
        const std::string cfg = read_file(dir / "out/image.cfg");
        EXPECT_TRUE(cfg == cfgA || cfg == cfgB) << cfg;
        EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
    }
}

// More data than a step of the flush beside the read: the items' data is flushed on a thread of
// its own while the read goes on, every such flush ends before the first item gets its name, and
// a failure of one (its result is not the verdict) fails nothing the commit's own flush vouches
// for.
TEST(UnpackDurability, DataIsFlushedBesideTheReadBeforeAnyName) {
    if (!have_program("strace")) GTEST_SKIP() << "strace not found";
    ImagePlan plan;
    for (uint32_t i = 0; i < 3; ++i)
        plan.items.push_back({.mainType = "DATA", .subType = numbered("big", i), .data = random_bytes(30 << 20, i)});
    TempDir dir;
    write_file(dir / "image.img", build_image(plan));
    for (const char* inject : {"", "syncfs:error=EIO:when=1"}) {
        SCOPED_TRACE(inject);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        std::vector<std::string> args = {"env",
                                         asan_options_for_tracing(),
                                         "strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         dir / "trace",
                                         "-e",
                                         "trace=execve,syncfs,fsync,fdatasync,linkat,renameat,renameat2"};
        if (*inject) args.insert(args.end(), {"-e", std::string("inject=") + inject});
        args.insert(args.end(), {kFwpack, "-d", "image.img", "out"});
        const RunResult r = run(args, dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        for (const ItemPlan& item : plan.items)
            EXPECT_EQ(read_file(dir / ("out/" + item.subType + ".DATA")), item.data) << item.subType;

        // Each line: the thread's id, then the call. The program's own thread is the one that starts it.
        std::istringstream lines(read_file(dir / "trace"));
        std::string mainThread, line;
        size_t at = 0, lastAside = 0, firstName = 0;
        for (; std::getline(lines, line); ++at) {
            const std::string thread = line.substr(0, line.find(' '));
            if (mainThread.empty()) mainThread = thread;
            if (thread != mainThread && line.find("syncfs(") != std::string::npos) lastAside = at + 1;
            if (!firstName && (line.find("linkat(") != std::string::npos || line.find("rename") != std::string::npos))
                firstName = at + 1;
        }
        EXPECT_GT(lastAside, 0u) << "no flush beside the read\n" << read_file(dir / "trace");
        EXPECT_GT(firstName, lastAside) << read_file(dir / "trace");
    }
}

}  // namespace
