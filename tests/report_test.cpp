// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The one reporter: the form of our messages (path escaped, a place after it), a fixed message
// after ours and on its own stream, and the order on a shared stream: what standard output holds
// comes out before the message.
#include "base/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_util.h"

namespace {

// Standard output and standard error sent to one file for the call, as `2>&1` does.
std::string both_streams(void (*body)()) {
    testutil::TempDir dir;
    const std::string path = dir / "both";
    std::fflush(stdout);
    const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    body();
    std::fflush(stdout);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(saved[0]);
    close(saved[1]);
    return testutil::read_file(path);
}

TEST(Report, OurFormAndFixedMessagesInTheirOrderOnTheirStreams) {
    Failure placed = failure("configuration file", "dir/image.cfg", "sub_type= value is empty");
    placed.place = "line 7";
    Failure both = failure("cannot create target file", "out/x.img", "No such file or directory");
    both.fixed = "failed to create target file! \n";
    Failure onStdout = failure("cannot read source file", "src/a", "Permission denied");
    onStdout.fixed = "Err:src/a is not found! \n";
    onStdout.fixedOnStdout = true;
    const struct {
        const char* name;
        Failure failure;
        std::string out, err;
    } cases[] = {
        {"escaped path", failure("cannot open image", "a\x1b[2Jb\\", "not a regular file"), "",
         "cannot open image a\\x1B[2Jb\\\\: not a regular file\n"},
        {"empty path", failure("cannot create target file", "", "No such file or directory"), "",
         "cannot create target file '': No such file or directory\n"},
        {"place after the path", placed, "", "configuration file dir/image.cfg line 7: sub_type= value is empty\n"},
        {"fixed message after ours", both, "",
         "cannot create target file out/x.img: No such file or directory\nfailed to create target file! \n"},
        {"fixed message as it is", fixed_failure("invalid param!"), "", "invalid param!"},
        {"fixed message on standard output", onStdout, "Err:src/a is not found! \n",
         "cannot read source file src/a: Permission denied\n"},
        {"nothing for no failure", Failure{}, "", ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        report(c.failure);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    }
}

TEST(Report, WhatStandardOutputHoldsComesFirst) {
    const std::string shared = both_streams([] {
        std::fputs("pack [KERNEL, boot] from (src/boot.img)\n", stdout);  // still in stdout's buffer
        report_failure("cannot open source file", "src/boot.img", "Permission denied");
        std::fputs("after\n", stdout);
        report_text("the image verify fail!!\n");
    });
    EXPECT_EQ(shared,
              "pack [KERNEL, boot] from (src/boot.img)\n"
              "cannot open source file src/boot.img: Permission denied\n"
              "after\n"
              "the image verify fail!!\n");
}

}  // namespace
