// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// -d and -x against an archive rewritten in place while they run: the run is held after each of
// its reads of the archive in turn, the archive is overwritten with another sealed image of the
// same layout, and the run goes on. A run that succeeds must have written the first image's
// items, exactly; one that fails must have put nothing in place.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Three items, the first two in no verify list (only the image's checksum vouches for them); the
// image stays under the size at which reads are made ahead on a thread of their own, so that
// every read of it is on the program's first thread, where the hold counts.
ImagePlan plan_of(uint32_t seed) {
    ImagePlan p;
    p.items = {{.mainType = "KERNEL", .subType = "boot", .data = random_bytes(300 << 10, seed)},
               {.mainType = "ROOTFS", .subType = "system", .data = random_bytes(600 << 10, seed + 1)},
               {.mainType = "APP", .subType = "app", .data = random_bytes(1000, seed + 2)}};
    return p;
}

struct Race {
    TempDir dir;
    std::string first = build_image(plan_of(1)), second = build_image(plan_of(7));
    std::string image = dir / "fw.img";

    Race() { write_file(image, first); }

    // `args` run in the directory, held after read `when` of the archive; the archive is then
    // overwritten in place with the second image. Standard output goes to `out`. held: whether
    // the run got that far.
    RunResult run_rewritten(const std::vector<std::string>& args, int when, bool* held) {
        write_file(image, first);
        const TempDir logs;
        const int out = open((logs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        HeldProgram program(args, dir.path().string(), HoldPoint{"pread64", image, when}, out, err);
        close(out);
        close(err);
        *held = program.held();
        if (*held) {
            const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
            close(fd);
            program.go_on();
        }
        const int st = program.wait();
        RunResult r;
        r.out = read_file(logs / "out");
        r.err = read_file(logs / "err");
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }
};

const char kNotHeld[] = "the run was not held (strace is needed: scripts/deps.sh --test installs it)";

// Holds the run after each of its reads of the archive in turn, until it makes no more; `check`
// looks at each run. Returns how many runs failed.
int every_read(Race& race, const std::vector<std::string>& args, const std::function<void(const RunResult&)>& check) {
    int failed = 0;
    for (int when = 1; when < 100; ++when) {
        SCOPED_TRACE("held after read " + std::to_string(when));
        bool held = false;
        const RunResult r = race.run_rewritten(args, when, &held);
        if (!held) {
            EXPECT_GT(when, 1) << kNotHeld;
            break;
        }
        check(r);
        failed += r.status != 0;
    }
    return failed;
}

TEST(RewriteRace, UnpackWritesTheCheckedImageOrNothing) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    Race race;
    const ImagePlan first = plan_of(1);
    const std::string outDir = race.dir / "out";
    fs::create_directory(outDir);
    const int failed = every_read(race, {kFwpack, "-d", "fw.img", "out"}, [&](const RunResult& r) {
        if (r.status == 0) {
            for (const ItemPlan& item : first.items)
                EXPECT_EQ(read_file(outDir + "/" + item.subType + "." + item.mainType), item.data) << item.subType;
            EXPECT_TRUE(file_exists(outDir + "/image.cfg"));
        } else {
            EXPECT_NE(r.err.find("the image check fail!!"), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(outDir)) << "a failed check left files";
        }
        fs::remove_all(outDir);
        fs::create_directory(outDir);
    });
    // Most holds come in the middle of the read: those runs must have failed.
    EXPECT_GE(failed, 2);
}

TEST(RewriteRace, ExtractWritesTheCheckedItemOrNothing) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    Race race;
    const std::string want = plan_of(1).items[1].data;
    const std::string out = race.dir / "x.out";
    const int failed =
        every_read(race, {kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"}, [&](const RunResult& r) {
            if (r.status == 0) {
                EXPECT_EQ(read_file(out), want);
            } else {
                EXPECT_TRUE(r.err.find("the image checksum does not match") != std::string::npos ||
                            r.err.find("it changed while it was read") != std::string::npos)
                    << r.err;
                EXPECT_FALSE(file_exists(out));
            }
            fs::remove(out);
        });
    EXPECT_GE(failed, 2);
}

// Standard output cannot be taken back: a run that succeeds wrote the checked item, and one whose
// item changed after the check says so.
TEST(RewriteRace, ExtractToStandardOutputTellsAChange) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    Race race;
    const std::string want = plan_of(1).items[0].data;
    bool changedTold = false;
    const int failed = every_read(race, {kFwpack, "-x", "fw.img", "KERNEL", "boot", "-"}, [&](const RunResult& r) {
        if (r.status == 0) {
            EXPECT_EQ(r.out, want);
        } else {
            EXPECT_NE(r.err, "");
            changedTold = changedTold || r.err.find("changed while it was written out") != std::string::npos;
        }
    });
    EXPECT_GE(failed, 2);
    EXPECT_TRUE(changedTold) << "no hold came between the check and the write";
}

}  // namespace
