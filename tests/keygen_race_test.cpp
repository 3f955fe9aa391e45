// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --keygen against a name that is taken while it runs: one run is held by strace as it enters the
// call that gives the private key its name (checks done, file written), and meanwhile another run,
// or the test, takes the name. The held run must then fail without replacing anything, so that of
// two runs exactly one makes the pair.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_util.h"

using namespace testutil;

namespace {

// A --keygen run in `dir`, held as it enters its first linkat (the private key's) for as long as
// the test needs (strace delays it; the test looks at strace's log to see that it is held there).
class HeldKeygen {
public:
    explicit HeldKeygen(const TempDir& dir) : dir_(dir) {
        thread_ = std::thread([this] {
            result_ =
                sh("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec strace -f -qq -o held.log "
                   "-e trace=linkat -e inject=linkat:delay_enter=" +
                       std::to_string(kHeldSeconds) + "s:when=1 '" + kFwpack + "' --keygen k.pem k.pub",
                   dir_.path().string());
        });
    }
    ~HeldKeygen() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the run is held at the link (false if it ended first).
    bool held() {
        for (int i = 0; i < kHeldSeconds * 100; ++i) {
            if (entered()) return !finished();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether it is still held: its link has begun and not returned.
    bool still_held() const { return entered() && !finished(); }
    RunResult finish() {
        thread_.join();
        return result_;
    }

private:
    static constexpr int kHeldSeconds = 4;
    std::string log() const { return file_exists(dir_ / "held.log") ? read_file(dir_ / "held.log") : ""; }
    bool entered() const { return log().find("linkat(") != std::string::npos; }
    bool finished() const { return log().find(") = ") != std::string::npos; }

    const TempDir& dir_;
    std::thread thread_;
    RunResult result_;
};

// The key id --keygen prints.
std::string key_id(const std::string& out) {
    const size_t at = out.rfind("; key ");
    return at == std::string::npos ? "" : out.substr(at + 6, 64);
}

// Two runs for one pair of names: the first is held between its checks and its link, the second
// makes the pair meanwhile. The held one then fails, and the pair on disk is the second's, whole.
TEST(KeygenRace, OfTwoRunsForOneNameExactlyOneMakesThePair) {
    if (!have_program("strace") || !have_program("openssl")) GTEST_SKIP() << "strace and openssl are needed";
    TempDir dir;
    HeldKeygen first(dir);
    ASSERT_TRUE(first.held()) << "the first run was not held at its link: " << first.finish().err;
    const RunResult second = run({kFwpack, "--keygen", "k.pem", "k.pub"}, dir.path().string());
    ASSERT_TRUE(first.still_held()) << "the second run took longer than the first was held";
    const RunResult held = first.finish();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(held.status, 255);
    EXPECT_EQ(held.err,
              "cannot create private key file k.pem: it exists (a private key is never written over a "
              "file)\n");
    EXPECT_EQ(held.out, "");
    // The pair is the second run's: its key, and the public key of that private key.
    const RunResult pub = sh("openssl pkey -in k.pem -pubout", dir.path().string());
    EXPECT_EQ(pub.out, read_file(dir / "k.pub"));
    // The key id is the SHA-256 of the public key's DER form.
    const RunResult id = sh("openssl pkey -in k.pub -pubin -outform DER | sha256sum", dir.path().string());
    EXPECT_EQ(id.out.substr(0, 64), key_id(second.out));
}

// A file that appears under the private key's name after the checks is never replaced, and the
// public key is not put in place either.
TEST(KeygenRace, ANameTakenAfterTheChecksIsNotReplaced) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed";
    TempDir dir;
    HeldKeygen held(dir);
    ASSERT_TRUE(held.held()) << "the run was not held at its link: " << held.finish().err;
    write_file(dir / "k.pem", "someone else's file");
    ASSERT_TRUE(held.still_held());
    const RunResult r = held.finish();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot create private key file k.pem: it exists (a private key is never written over a file)\n");
    EXPECT_EQ(read_file(dir / "k.pem"), "someone else's file");
    EXPECT_FALSE(file_exists(dir / "k.pub"));
}

}  // namespace
