// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Small helpers shared by the tests: scratch directories, whole-file reads and writes, and running
// a built program (or a shell line) with its standard output, standard error and status captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// A deterministic pseudo-random byte string.
std::string random_bytes(size_t n, uint32_t seed);

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
};

// Runs argv[0] with the given arguments (argv[0] is passed as given, so it is also the program's
// own invocation name), in `cwd` when not empty, with `input` on standard input.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "");
// Runs a line of /bin/sh (for ulimit, pipes and the like).
RunResult sh(const std::string& line, const std::string& cwd = "");

inline const std::string kFwpack = FWPACK_BIN;
inline const std::string kBlocksieve = BLOCKSIEVE_BIN;
inline const std::string kSourceDir = SOURCE_DIR;

// True when the named program is on PATH.
bool have_program(const std::string& name);
// "ASAN_OPTIONS=..." for a program run under strace: the sanitizer build's leak check cannot run
// under ptrace, so it goes off (other options kept).
std::string asan_options_for_tracing();

// Starts argv[0] (a path) in `cwd` with every signal at its default action and none blocked (the
// programs' handling of signals is under test, and a test runner may have changed them), standard
// input from /dev/null and standard output and error on the given descriptors. `setup` runs in the
// child before the program (async-signal-safe calls only); `env` entries ("NAME=VALUE") are added
// to the environment. Returns the child's process id.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int outFd, int errFd,
            const std::function<void()>& setup = {}, const std::vector<std::string>& env = {});
// Waits for child `pid` to end, `seconds` at most: one still running then is killed and
// `*timedOut` set. Returns its wait status.
int wait_for(pid_t pid, int seconds, bool* timedOut);

// Where a HeldProgram is held: right after the `when`th call of `call` (as strace names it) on the
// program's first thread, counting only calls that name `path` (a file, directly or through a
// descriptor, by its absolute path) when it is not empty.
struct HoldPoint {
    std::string call;
    std::string path;
    int when = 1;
};

// A program held at a known system call, for races made deterministic: it runs under `strace -D`
// (it stays this process's child; strace, a grandchild, only watches it) with
// `-e inject=CALL:signal=SIGSTOP:when=N`, which stops it right after that call, the call itself
// made. The constructor returns once strace has seen the stop, or once the program has ended
// without reaching it (held() is false; so it is when strace is missing).
class HeldProgram {
public:
    HeldProgram(const std::vector<std::string>& argv, const std::string& cwd, const HoldPoint& at, int outFd, int errFd,
                const std::function<void()>& setup = {});
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Lets the program run on (SIGCONT).
    void go_on() const;
    // Waits for the program to end, a minute at most (then it is killed, and timedOut() says so),
    // and returns its wait status.
    int wait();
    bool timedOut() const { return timedOut_; }

private:
    pid_t pid_ = -1;
    int report_ = -1;  // what strace reports, read end
    bool held_ = false;
    bool ended_ = false;
    bool timedOut_ = false;
    int status_ = 0;
};

// fwpack's usage text for the invocation name `self`: the fixed lines of -r, -d and -c, then those
// of the other commands. --help prints it and a closing paragraph on standard output; a bad
// command line prints it on standard error.
std::string fwpack_usage(const std::string& self);

}  // namespace testutil
