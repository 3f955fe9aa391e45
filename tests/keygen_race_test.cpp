// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --keygen against a name that is taken while it runs: one run is held at a known call, after its
// checks and the write of its private key but before the key gets its name, and meanwhile another
// run, or the test, takes the name. The held run must then fail without replacing anything, so
// that of two runs exactly one makes the pair.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_util.h"

using namespace testutil;

namespace {

// A --keygen run in `dir`, held right after its first write (the private key's, into its
// temporary file); its messages go to files in a directory of their own.
class HeldKeygen {
public:
    explicit HeldKeygen(const TempDir& dir) {
        const int out = open((logs_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((logs_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        program_ = std::make_unique<HeldProgram>(std::vector<std::string>{kFwpack, "--keygen", "k.pem", "k.pub"},
                                                 dir.path().string(), HoldPoint{"write", "", 1}, out, err);
        close(out);
        close(err);
    }
    bool held() const { return program_->held(); }
    // Lets it run on to its end.
    RunResult finish() {
        program_->go_on();
        const int st = program_->wait();
        RunResult r;
        r.out = read_file(logs_ / "out");
        r.err = read_file(logs_ / "err");
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

private:
    TempDir logs_;
    std::unique_ptr<HeldProgram> program_;
};

const char kNotHeld[] = "--keygen was not held (strace is needed: scripts/deps.sh --test installs it)";
const char kExists[] = "cannot create private key file k.pem: it exists (a private key is never written over a file)\n";

// The key id --keygen prints.
std::string key_id(const std::string& out) {
    const size_t at = out.rfind("; key ");
    return at == std::string::npos ? "" : out.substr(at + 6, 64);
}

// Two runs for one pair of names: the first is held between its checks and its link, the second
// makes the pair meanwhile. The held one then fails, and the pair on disk is the second's, whole.
TEST(KeygenRace, OfTwoRunsForOneNameExactlyOneMakesThePair) {
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is needed for this test";
    TempDir dir;
    HeldKeygen first(dir);
    ASSERT_TRUE(first.held()) << kNotHeld;
    const RunResult second = run({kFwpack, "--keygen", "k.pem", "k.pub"}, dir.path().string());
    const RunResult held = first.finish();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(held.status, 255);
    EXPECT_EQ(held.err, kExists);
    EXPECT_EQ(held.out, "");
    // The pair is the second run's: its key (the SHA-256 of the public key's DER form), and the
    // public key of that private key.
    const RunResult pub = sh("openssl pkey -in k.pem -pubout", dir.path().string());
    EXPECT_EQ(pub.out, read_file(dir / "k.pub"));
    const RunResult id = sh("openssl pkey -in k.pub -pubin -outform DER | sha256sum", dir.path().string());
    EXPECT_EQ(id.out.substr(0, 64), key_id(second.out));
}

// A file that appears under the private key's name after the checks is never replaced, and the
// public key is not put in place either.
TEST(KeygenRace, ANameTakenAfterTheChecksIsNotReplaced) {
    TempDir dir;
    HeldKeygen held(dir);
    ASSERT_TRUE(held.held()) << kNotHeld;
    write_file(dir / "k.pem", "someone else's file");
    const RunResult r = held.finish();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kExists);
    EXPECT_EQ(read_file(dir / "k.pem"), "someone else's file");
    EXPECT_FALSE(file_exists(dir / "k.pub"));
}

}  // namespace
