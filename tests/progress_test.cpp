// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The progress line: shown on standard error only when it is a terminal and the run is long, and
// cleared at the end; never a byte of it when standard error is a pipe or a file.
#include <gtest/gtest.h>

#include <string>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Runs a shell line with a pseudo-terminal as its standard input, output and error; what the
// terminal showed comes back as standard output.
RunResult on_terminal(const std::string& line) {
    return sh("script -qfec \"" + line + "\" /dev/null");
}

// A verified item of 4 GiB that is all hole: nothing to read, but its digest takes seconds.
class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("script")) GTEST_SKIP() << "script (util-linux) is not installed";
        ASSERT_EQ(sh("mkdir -p '" + dir / "src" + "' && truncate -s 4G '" + dir / "src/big.bin" + "'").status, 0);
        write_file(dir / "image.cfg", "[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("big.bin", "BIG", "zeros"));
        pack = "'" + kFwpack + "' -r '" + dir / "image.cfg" + "' '" + dir / "src/" + "' '" + dir / "out.img" + "'";
    }
    TempDir dir;
    std::string pack;
};

TEST_F(Progress, ShownAndClearedOnATerminal) {
    RunResult t = on_terminal(pack);
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("\rpacking: "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(" of 8.0 GiB ("), std::string::npos) << "copied and digested bytes both count";
    // The line is cleared before the next output line.
    const size_t clear = t.out.rfind("\r\033[K");
    ASSERT_NE(clear, std::string::npos);
    EXPECT_EQ(t.out.find("\rpacking: ", clear), std::string::npos);
    EXPECT_NE(t.out.find("Install image[", clear), std::string::npos);

    RunResult v = on_terminal("'" + kFwpack + "' -v '" + dir / "out.img" + "'");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("\rverifying: "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("the image verify ok!"), std::string::npos);
}

TEST_F(Progress, NothingExtraWhenNotATerminal) {
    RunResult r = sh(pack);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    RunResult v = run({kFwpack, "-v", dir / "out.img"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.out.find('\r'), std::string::npos);
}

}  // namespace
