// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The packer's ordered printer, driven by hand: lines handed in out of order come out in order, a
// failure stops the output at its place and the earliest place wins, and finish() waits for the
// lines still missing. The orders a thread schedule could produce are replayed one by one here.
#include "fwpack/voraImage_pack_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two memory streams for standard output and standard error.
class Streams {
public:
    Streams() : out_(open_memstream(&outText_, &outSize_)), err_(open_memstream(&errText_, &errSize_)) {}
    ~Streams() {
        std::fclose(out_);
        std::fclose(err_);
        std::free(outText_);
        std::free(errText_);
    }
    FILE* out() { return out_; }
    FILE* err() { return err_; }
    std::string out_text() {
        std::fflush(out_);
        return std::string(outText_, outSize_);
    }
    std::string err_text() {
        std::fflush(err_);
        return std::string(errText_, errSize_);
    }

private:
    char* outText_ = nullptr;
    char* errText_ = nullptr;
    size_t outSize_ = 0, errSize_ = 0;
    FILE* out_;
    FILE* err_;
};

std::string line(int i) { return "line " + std::to_string(i) + "\n"; }

TEST(OrderedPrinter, LinesComeOutInTheirOrderWhateverOrderTheyAreHandedIn) {
    // Every order of four lines handed in, with a print after each hand-in.
    int order[4] = {0, 1, 2, 3};
    do {
        Streams s;
        OrderedPrinter p(4, s.out(), s.err());
        std::string expected;
        int printed = 0;
        bool ready[4] = {};
        for (int i : order) {
            p.set(static_cast<size_t>(i), line(i));
            p.print_ready();
            ready[i] = true;
            while (printed < 4 && ready[printed]) expected += line(printed++);
            EXPECT_EQ(s.out_text(), expected) << "after handing in line " << i;
        }
        EXPECT_TRUE(p.finish());
        EXPECT_EQ(s.out_text(), line(0) + line(1) + line(2) + line(3));
        EXPECT_EQ(s.err_text(), "");
    } while (std::next_permutation(order, order + 4));
}

TEST(OrderedPrinter, TheEarliestFailureIsTheOneReported) {
    struct Case {
        const char* name;
        std::vector<size_t> set;                            // lines handed in
        std::vector<std::pair<size_t, std::string>> fails;  // in the order they happen
        std::string out, err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"after its line", {0, 1}, {{2, "two failed\n"}}, line(0) + line(1), "two failed\n"},
        {"a later line is not printed", {0, 2, 3}, {{1, "one failed\n"}}, line(0), "one failed\n"},
        {"an earlier failure found later wins", {0, 1, 2}, {{3, "late\n"}, {1, "early\n"}}, line(0), "early\n"},
        {"a later failure found later is dropped", {0, 1, 2}, {{1, "early\n"}, {3, "late\n"}}, line(0), "early\n"},
        {"before any line", {1, 2}, {{0, "first\n"}}, "", "first\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Streams s;
        OrderedPrinter p(4, s.out(), s.err());
        for (size_t i : c.set) p.set(i, line(static_cast<int>(i)));
        for (const auto& [at, message] : c.fails) p.fail(at, fixed_failure(message));
        EXPECT_FALSE(p.finish());
        EXPECT_EQ(s.out_text(), c.out);
        EXPECT_EQ(s.err_text(), c.err);
    }
}

// A line handed in with a failure right after it: whatever is ready after it never goes out, even
// when it was handed in first.
TEST(OrderedPrinter, ALineAndTheFailureAfterItComeTogether) {
    Streams s;
    OrderedPrinter p(4, s.out(), s.err());
    p.set(0, line(0));
    p.set(2, line(2));
    p.set(3, line(3));
    p.print_ready();
    EXPECT_EQ(s.out_text(), line(0));
    p.set_then_fail(1, line(1), fixed_failure("after one\n"));
    p.print_ready();
    EXPECT_FALSE(p.finish());
    EXPECT_EQ(s.out_text(), line(0) + line(1));
    EXPECT_EQ(s.err_text(), "after one\n");
}

TEST(OrderedPrinter, FailedBeforeTellsWorkThatIsNoLongerNeeded) {
    Streams s;
    OrderedPrinter p(6, s.out(), s.err());
    EXPECT_FALSE(p.failed_before(5));
    p.fail(3, fixed_failure("x\n"));
    EXPECT_FALSE(p.failed_before(2));
    EXPECT_TRUE(p.failed_before(3));
    EXPECT_TRUE(p.failed_before(5));
}

// finish() waits for a line that comes from another thread, and tells which line it waits for.
TEST(OrderedPrinter, FinishWaitsForMissingLines) {
    Streams s;
    OrderedPrinter p(3, s.out(), s.err());
    p.set(0, line(0));
    p.set(2, line(2));
    std::vector<size_t> waitedFor;
    std::thread late;
    const bool done = p.finish([&](size_t l) {
        waitedFor.push_back(l);
        // What is ready is already out (and flushed) when the wait begins.
        EXPECT_EQ(s.out_text(), line(0));
        if (!late.joinable()) late = std::thread([&] { p.set(1, line(1)); });
    });
    late.join();
    EXPECT_TRUE(done);
    ASSERT_FALSE(waitedFor.empty());
    EXPECT_EQ(waitedFor.front(), 1u);
    EXPECT_EQ(s.out_text(), line(0) + line(1) + line(2));

    // A failure handed in while finish() waits ends the wait.
    Streams t;
    OrderedPrinter q(2, t.out(), t.err());
    std::thread failing;
    EXPECT_FALSE(q.finish([&](size_t) {
        if (!failing.joinable()) failing = std::thread([&] { q.fail(0, fixed_failure("gone\n")); });
    }));
    failing.join();
    EXPECT_EQ(t.out_text(), "");
    EXPECT_EQ(t.err_text(), "gone\n");
}

}  // namespace
