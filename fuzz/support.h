// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What every fuzz target needs around a call into the tools: a scratch directory of its own per
// input, the tools' messages kept off the terminal, and a guard that aborts when the tools create,
// write, rename or remove a file outside the scratch directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A fresh directory fwfuzz-XXXXXX in /dev/shm (or /tmp), removed with everything in it on
// destruction.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const void* data, size_t size) const;
    void write(const std::string& name, const std::string& bytes) const { write(name, bytes.data(), bytes.size()); }
    // The names in `sub` (relative to the scratch directory, "" for itself), sorted; "name/" for a
    // directory.
    std::vector<std::string> entries(const std::string& sub = "") const;

private:
    std::string dir_;
};

// Reads a whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string* bytes);
bool exists(const std::string& path);

// While alive: standard output and standard error of the tools go to /dev/null (unless the
// environment sets FWPACK_FUZZ_VERBOSE), and every file the tools create, open for writing, rename
// or remove must lie inside `allowedDir` (nowhere when it is empty), or the process aborts with the
// offending call.
// libFuzzer's own output and the sanitizers' reports (file descriptor 2) are untouched.
class Guarded {
public:
    explicit Guarded(const std::string& allowedDir);
    ~Guarded();
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
};

// Aborts with `what` on file descriptor 2: a property of the tools failed for this input.
[[noreturn]] void fail(const char* what);
inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

uint32_t le32(const uint8_t* p);
uint64_t le64(const uint8_t* p);
// The image checksum (reflected CRC-32 register, no inversion) of `n` bytes from register `reg`,
// bit by bit: the harness's own oracle, independent of the product's kernels.
uint32_t crc_bitwise(uint32_t reg, const uint8_t* p, size_t n);

}  // namespace fuzz
