// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The descriptor owner: a descriptor is closed once, by its last owner, and never when handed on.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceByItsLastOwner) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd owner(raw);
        EXPECT_EQ(owner.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    UniqueFd again(raw);
    errno = ENOSPC;
    again.reset();  // the error a caller is about to report survives the close
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(is_open(raw));
}

}  // namespace
