// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Small helpers shared by the tests: scratch directories, whole-file reads and writes, and running
// a built program (or a shell line) with its standard output, standard error and status captured.
#pragma once

#include <cstdint>
#include <filesystem>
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

// fwpack's usage text for the invocation name `self`: the fixed lines of -r, -d and -c, then those
// of the other commands. --help prints it and a closing paragraph on standard output; a bad
// command line prints it on standard error.
std::string fwpack_usage(const std::string& self);

}  // namespace testutil
