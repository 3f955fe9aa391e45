// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The progress line: shown on standard error only when it is a terminal and the run is long, naming
// the item worked on and counting each source byte once, cleared before other output and at the
// end; never a byte of it when standard error is a pipe or a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// fwpack with the test hook that shows the line from a run's first update, not after a second: the
// line is due in every run below, however fast the machine, so a run that shows none shows the rule
// that keeps it off pipes and files.
const std::string kQuickFwpack = FWPACK_QUICK_PROGRESS_BIN;

// Runs a shell line with a pseudo-terminal as its standard input, output and error; what the
// terminal showed comes back as standard output.
RunResult on_terminal(const std::string& line) { return sh("script -qfec \"" + line + "\" /dev/null"); }

// One verified item just over 4 GiB, nearly all hole, with data on both sides of the 4 GiB mark, so
// that the digest records are made and checked across that mark too. The same commands run at the
// same time with standard error on a pipe.
TEST(Progress, OnATerminalOnly) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir dir;
    const std::string big = dir / "src/big.bin";
    ASSERT_EQ(sh("mkdir -p '" + dir / "src" + "' && printf head > '" + big + "' && truncate -s 4294971395 '" + big +
                 "' && printf tail | dd of='" + big + "' bs=1 seek=4294967300 conv=notrunc status=none")
                  .status,
              0);
    write_file(dir / "image.cfg", "[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("big.bin", "BIG", "zeros"));
    auto pack = [&](const std::string& target) {
        return "'" + kQuickFwpack + "' -r '" + dir / "image.cfg" + "' '" + dir / "src/" + "' '" + dir / target + "'";
    };

    RunResult quiet;
    std::thread side([&] { quiet = sh(pack("quiet.img")); });
    RunResult t = on_terminal(pack("out.img"));
    side.join();
    ASSERT_EQ(t.status, 0) << t.out;
    // The item is named by its path (the end of it, when long).
    const size_t shown = t.out.find("\rpacking ");
    ASSERT_NE(shown, std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("src/big.bin: ", shown), shown + 9 + std::min<size_t>(big.size(), 40) - 11) << t.out;
    EXPECT_NE(t.out.find(" of 4.0 GiB ("), std::string::npos) << "each source byte counts once";
    // The line is cleared before the next output line.
    const size_t clear = t.out.rfind("\r\033[K");
    ASSERT_NE(clear, std::string::npos);
    EXPECT_EQ(t.out.find("\rpacking", clear), std::string::npos);
    EXPECT_NE(t.out.find("Install image[", clear), std::string::npos);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find('\r'), std::string::npos);

    // The check of every digest record, on the same image: the record made across the 4 GiB mark
    // is the one the verifier computes.
    std::thread sideVerify([&] { quiet = run({kQuickFwpack, "-v", dir / "quiet.img"}); });
    RunResult v = on_terminal("'" + kQuickFwpack + "' -v '" + dir / "out.img" + "'");
    sideVerify.join();
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("\rverifying: "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("the image verify ok!"), std::string::npos);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find('\r'), std::string::npos);
    EXPECT_NE(quiet.out.find("the image verify ok!"), std::string::npos);
}

// -q: the terminal shows nothing of a run that succeeds, the progress line included, where the
// same run without it shows the line.
TEST(Progress, OffInQuietMode) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir dir;
    write_file(dir / "a.bin", random_bytes(256 * 1024, 3));
    write_file(dir / "image.cfg", "[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("a.bin", "A", "a"));
    const std::string fwpack = "'" + kQuickFwpack + "' ";
    const std::string pack = "-r '" + dir / "image.cfg" + "' '" + dir.path().string() + "' '" + dir / "out.img" + "'";
    const std::string verify = "-v '" + dir / "out.img" + "'";

    RunResult loud = on_terminal(fwpack + pack);
    ASSERT_EQ(loud.status, 0) << loud.out;
    EXPECT_NE(loud.out.find("\rpacking "), std::string::npos) << loud.out;
    RunResult quiet = on_terminal(fwpack + "-q " + pack);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    loud = on_terminal(fwpack + verify);
    EXPECT_NE(loud.out.find("\rverifying: "), std::string::npos) << loud.out;
    quiet = on_terminal(fwpack + verify + " -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

}  // namespace
