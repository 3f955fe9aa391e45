// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Scratch directories, silenced messages and the path guard of the fuzz targets.
//
// The guard: the targets are linked with -Wl,--wrap for the C library calls that create, open for
// writing, rename or remove files, so every such call made by the product code (and by libFuzzer,
// which the guard leaves alone while it is not armed) lands in a __wrap_ function here. While a
// Guarded is alive, a path outside the allowed directory aborts the process, which libFuzzer then
// reports with the input that did it.
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirFd, const char* path, int flags, ...);
int __real_openat64(int dirFd, const char* path, int flags, ...);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int __real_unlinkat(int dirFd, const char* path, int flags);
int __real_creat(const char* path, mode_t mode);
int __real_mkostemp(char* tmpl, int flags);
int __real_rename(const char* from, const char* to);
int __real_link(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_truncate(const char* path, off_t length);
int __real_mkdir(const char* path, mode_t mode);
int __real_remove(const char* path);
}

namespace fuzz {

namespace {

std::atomic<bool> g_armed{false};
char g_allowed[4096];  // the allowed directory, absolute, without a trailing slash
FILE* g_null = nullptr;
FILE* g_savedOut = nullptr;
FILE* g_savedErr = nullptr;
// The tools install handlers of their own (removing their temporary files on the terminating
// signals that nobody else handles, ignoring SIGXFSZ); libFuzzer's are put back after each call.
const int kSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                        SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
struct sigaction g_savedActions[sizeof kSignals / sizeof kSignals[0]];

void say(const char* a, const char* b = "", const char* c = "") {
    for (const char* s : {a, b, c}) {
        if (write(2, s, std::strlen(s)) < 0) return;
    }
}

// The absolute, lexically normalised form of `path` ("." and ".." resolved, no symlinks followed).
std::string normalise(const char* path) {
    std::string full;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return "";
        full = std::string(cwd) + "/";
    }
    full += path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

void check_path(const char* call, const char* path) {
    if (!g_armed.load(std::memory_order_relaxed) || !path) return;
    const std::string n = normalise(path);
    const size_t len = std::strlen(g_allowed);
    if (len > 0 && n.size() > len && n.compare(0, len, g_allowed) == 0 && n[len] == '/') return;
    // libFuzzer's own report of a crash or a timeout met while the guard is armed.
    const std::string base = n.substr(n.rfind('/') + 1);
    for (const char* prefix : {"crash-", "leak-", "timeout-", "oom-", "slow-unit-"}) {
        if (base.compare(0, std::strlen(prefix), prefix) == 0) return;
    }
    g_armed = false;
    say("fuzz guard: ", call, " outside the scratch directory: ");
    say(path, " (allowed: ", g_allowed);
    say(")\n");
    std::abort();
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// The path a call relative to a directory descriptor names: its directory's path (as the kernel
// tells it) and the name.
std::string at_path(int dirFd, const char* path) {
    if (!path || path[0] == '/' || dirFd == AT_FDCWD) return path ? path : "";
    char link[64], dir[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    const ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return std::string("/nonexistent-directory/") + path;
    dir[n] = '\0';
    return std::string(dir) + "/" + path;
}

void check_at(const char* call, int dirFd, const char* path) {
    if (!g_armed.load(std::memory_order_relaxed) || !path) return;
    check_path(call, at_path(dirFd, path).c_str());
}

// An open that writes: O_TMPFILE names a directory and creates an unnamed file inside it.
void check_open_at(const char* call, int dirFd, const char* path, int flags) {
    if (!writes(flags) || !g_armed.load(std::memory_order_relaxed) || !path) return;
    std::string p = at_path(dirFd, path);
    if ((flags & O_TMPFILE) == O_TMPFILE) p += "/(unnamed file)";
    check_path(call, p.c_str());
}

}  // namespace

[[noreturn]] void fail(const char* what) {
    g_armed = false;
    std::fflush(stdout);  // what the tools said so far, when they are not silenced
    std::fflush(stderr);
    say("fuzz property failed: ", what, "\n");
    std::abort();
}

Scratch::Scratch() {
    // A memory file system where there is one: creating and removing files there costs a
    // fraction of what it costs on a disk, and every input creates and removes a few.
    static const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/fwfuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    dir_ = tmpl;
}

Scratch::~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Scratch::write(const std::string& name, const void* data, size_t size) const {
    const std::string path = *this / name;
    FILE* f = __real_fopen(path.c_str(), "wb");
    if (!f) fail("cannot create a scratch file");
    if (size && std::fwrite(data, 1, size, f) != size) fail("cannot write a scratch file");
    if (std::fclose(f) != 0) fail("cannot close a scratch file");
}

std::vector<std::string> Scratch::entries(const std::string& sub) const {
    std::vector<std::string> names;
    const std::string path = sub.empty() ? dir_ : *this / sub;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st;
        const std::string full = path + "/" + e->d_name;
        const bool isDir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        names.push_back(std::string(e->d_name) + (isDir ? "/" : ""));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool read_file(const std::string& path, std::string* bytes) {
    FILE* f = __real_fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) bytes->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
    std::fclose(f);
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Guarded::Guarded(const std::string& allowedDir) {
    const std::string n = allowedDir.empty() ? "" : normalise(allowedDir.c_str());
    if (n.size() >= sizeof g_allowed) fail("scratch path too long");
    std::memcpy(g_allowed, n.c_str(), n.size() + 1);
    if (!getenv("FWPACK_FUZZ_VERBOSE")) {
        if (!g_null) g_null = __real_fopen("/dev/null", "w");
        if (!g_null) fail("cannot open /dev/null");
        std::fflush(stdout);
        std::fflush(stderr);
        g_savedOut = stdout;
        g_savedErr = stderr;
        stdout = g_null;
        stderr = g_null;
    }
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], nullptr, &g_savedActions[i]);
    g_armed = true;
}

Guarded::~Guarded() {
    g_armed = false;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_savedActions[i], nullptr);
    if (g_savedOut) {
        std::fflush(g_null);
        stdout = g_savedOut;
        stderr = g_savedErr;
        g_savedOut = g_savedErr = nullptr;
    }
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

uint32_t crc_bitwise(uint32_t reg, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1u) ? 0xEDB88320u : 0u);
    }
    return reg;
}

}  // namespace fuzz

// ---------------------------------------------------------------------------------------------
// The wrapped calls.

// Declares `mode`, the mode argument of an open call: there only when the flags create a file.
// (A macro: va_start must stand in the variadic function itself.)
#define FUZZ_OPEN_MODE(flags)                        \
    mode_t mode = 0;                                 \
    if ((flags) & (O_CREAT | O_TMPFILE)) {           \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                  \
    }

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
    if (mode && std::strpbrk(mode, "wa+")) fuzz::check_path("fopen", path);
    return __real_fopen(path, mode);
}

int __wrap_open(const char* path, int flags, ...) {
    FUZZ_OPEN_MODE(flags);
    fuzz::check_open_at("open", AT_FDCWD, path, flags);
    return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
    FUZZ_OPEN_MODE(flags);
    fuzz::check_open_at("open64", AT_FDCWD, path, flags);
    return __real_open64(path, flags, mode);
}

int __wrap_openat(int dirFd, const char* path, int flags, ...) {
    FUZZ_OPEN_MODE(flags);
    fuzz::check_open_at("openat", dirFd, path, flags);
    return __real_openat(dirFd, path, flags, mode);
}

int __wrap_openat64(int dirFd, const char* path, int flags, ...) {
    FUZZ_OPEN_MODE(flags);
    fuzz::check_open_at("openat64", dirFd, path, flags);
    return __real_openat64(dirFd, path, flags, mode);
}

int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
    fuzz::check_at("renameat (from)", fromDir, from);
    fuzz::check_at("renameat (to)", toDir, to);
    return __real_renameat(fromDir, from, toDir, to);
}

// The new name is what a link creates; the file it links may be anywhere (an unnamed file is
// reached through /proc).
int __wrap_linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    fuzz::check_at("linkat (to)", toDir, to);
    return __real_linkat(fromDir, from, toDir, to, flags);
}

int __wrap_unlinkat(int dirFd, const char* path, int flags) {
    fuzz::check_at("unlinkat", dirFd, path);
    return __real_unlinkat(dirFd, path, flags);
}

int __wrap_creat(const char* path, mode_t mode) {
    fuzz::check_path("creat", path);
    return __real_creat(path, mode);
}

int __wrap_mkostemp(char* tmpl, int flags) {
    fuzz::check_path("mkostemp", tmpl);
    return __real_mkostemp(tmpl, flags);
}

int __wrap_rename(const char* from, const char* to) {
    fuzz::check_path("rename (from)", from);
    fuzz::check_path("rename (to)", to);
    return __real_rename(from, to);
}

int __wrap_link(const char* from, const char* to) {
    fuzz::check_path("link (to)", to);
    return __real_link(from, to);
}

int __wrap_unlink(const char* path) {
    fuzz::check_path("unlink", path);
    return __real_unlink(path);
}

int __wrap_truncate(const char* path, off_t length) {
    fuzz::check_path("truncate", path);
    return __real_truncate(path, length);
}

int __wrap_mkdir(const char* path, mode_t mode) {
    fuzz::check_path("mkdir", path);
    return __real_mkdir(path, mode);
}

int __wrap_remove(const char* path) {
    fuzz::check_path("remove", path);
    return __real_remove(path);
}

// Flushes to disk are not what the targets test, and one per input would make the runs wait for
// the disk: they only check that the descriptor is open.
int __wrap_fsync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
int __wrap_syncfs(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }

}  // extern "C"
