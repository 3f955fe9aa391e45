// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Output files written under a temporary name and renamed into place, and the process-wide
// registry that removes temporary files on signals, at exit and when memory runs out.
#include "base/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/data_reader.h"
#include "base/fixed_texts.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The registry of temporary files. A signal handler may run at any moment, on any thread, so a
// slot is published only once its directory and name are in place, and the handler uses nothing
// but unlinkat() on it.

constexpr int kSlots = 64;
constexpr size_t kTempNameSize = 16;  // ".fwtmp-" and 8 characters, and the NUL
constexpr char kTempPrefix[] = ".fwtmp-";

struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a temporary file
    int dirFd = -1;
    char name[kTempNameSize] = {};
};
Slot g_slots[kSlots];

void remove_registered() {
    for (Slot& s : g_slots) {
        if (s.state.load(std::memory_order_acquire) == 2) unlinkat(s.dirFd, s.name, 0);
    }
}

int registry_add(int dirFd, const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!g_slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        g_slots[i].dirFd = dirFd;
        std::memcpy(g_slots[i].name, name, kTempNameSize);
        g_slots[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void registry_remove(int slot) {
    if (slot >= 0) g_slots[slot].state.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Clean-up on signals, at exit and when memory runs out.

std::atomic<int> g_failureStatus{1};

// Every signal whose default action ends the process and that a handler can catch.
const int kTerminating[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                            SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                            SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

void on_terminating_signal(int sig) {
    const int saved = errno;
    remove_registered();
    // The default action now ends the process with this signal, as if nothing had been caught.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
    errno = saved;
}

void on_out_of_memory() {
    remove_registered();
    // One write and nothing else: memory has run out, so no stream and no reporter.
    ssize_t w = ::write(STDERR_FILENO, kNotEnoughMemory, sizeof kNotEnoughMemory - 1);
    (void)w;
    _exit(g_failureStatus.load());
}

void on_terminate() {
    remove_registered();
    std::abort();
}

void catch_if_default(int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return;
    // An ignored signal stays ignored (nohup), and a handler of someone else's (a sanitizer, a
    // fuzzer) keeps the signal: it decides what the signal does.
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = on_terminating_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// ---------------------------------------------------------------------------------------------

bool has_slash(const std::string& s) { return s.find('/') != std::string::npos; }

// 8 characters from [a-z0-9] for a temporary name.
void random_suffix(char* out) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
    }
    r ^= counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
    for (int i = 0; i < 8; ++i) {
        out[i] = kAlphabet[r % 36];
        r /= 36;
    }
}

// Splits `path` into its directory ("." when it has none) and its last component.
void split_path(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

// The path through which a descriptor's file can be linked (linkat with AT_EMPTY_PATH needs a
// capability; the /proc path does not).
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether unnamed files (O_TMPFILE) can be given a name here: /proc is there to link them by.
bool unnamed_files_linkable() {
    static const bool linkable = access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

int open_directory(const std::string& path) {
    return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

void output_cleanup_install(int failureStatus) {
    static std::atomic<bool> once{false};
    g_failureStatus.store(failureStatus);
    for (int sig : kTerminating) catch_if_default(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catch_if_default(sig);
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(on_out_of_memory);
    if (!once.exchange(true)) {
        std::set_terminate(on_terminate);
        std::atexit(remove_registered);
    }
}

bool output_names_special_file(const std::string& path) {
    struct stat st;
    // (A directory is refused by create(), with EISDIR.)
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------

bool OutputDir::open(const std::string& path) {
    fd_.reset(open_directory(path));
    prefix_ = path.empty() ? "" : path + "/";
    return fd_.get() >= 0;
}

// ---------------------------------------------------------------------------------------------

bool OutputFile::create(const OutputDir& dir, const std::string& name, LinkPolicy links, OutputMode mode) {
    discard();
    shownPath_ = dir.prefix() + name;
    return open_temp(dir.fd(), name, links, mode);
}

bool OutputFile::create(const std::string& path, LinkPolicy links, OutputMode mode) {
    discard();
    shownPath_ = path;
    std::string target = path;
    struct stat st;
    if (links == LinkPolicy::follow && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link is replaced itself, as there is nothing it points to.
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    if (target.empty() || target.back() == '/') {
        errno = target.empty() ? ENOENT : EISDIR;
        return false;
    }
    std::string dir, name;
    split_path(target, &dir, &name);
    ownedDir_.reset(open_directory(dir));
    if (!ownedDir_) return false;
    dirFd_ = ownedDir_.get();
    if (open_temp(dirFd_, name, links, mode)) return true;
    const int saved = errno;
    discard();
    errno = saved;
    return false;
}

bool OutputFile::open_temp(int dirFd, const std::string& name, LinkPolicy links, OutputMode mode) {
    if (name.empty() || has_slash(name) || name == "." || name == "..") {
        errno = name.empty() || has_slash(name) ? EINVAL : EISDIR;
        return false;
    }
    const int flags = links == LinkPolicy::follow ? 0 : AT_SYMLINK_NOFOLLOW;
    // (A dangling link, followed, does not exist: the link itself is then what gets replaced.)
    existed_ = fstatat(dirFd, name.c_str(), &existing_, flags) == 0;
    if (!existed_ && errno != ENOENT) return false;
    if (existed_ && S_ISDIR(existing_.st_mode)) {
        errno = EISDIR;
        return false;
    }
    dirFd_ = dirFd;
    name_ = name;
    createMode_ = mode == OutputMode::owner_only ? 0600 : 0666;
    if (!existed_ && unnamed_files_linkable()) {
        fd_.reset(openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, createMode_));
        if (fd_) {
            unnamed_ = true;
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    if (!take_temp_name(-1)) return false;
    // Replacing a regular file keeps its permissions, as writing it in place would have.
    if (mode == OutputMode::ordinary && existed_ && S_ISREG(existing_.st_mode)) {
        (void)fchmod(fd_.get(), existing_.st_mode & 07777);
    }
    return true;
}

bool OutputFile::take_temp_name(int unnamedFd) {
    char temp[kTempNameSize];
    std::memcpy(temp, kTempPrefix, sizeof kTempPrefix - 1);
    temp[kTempNameSize - 1] = '\0';
    for (int attempt = 0; attempt < 100; ++attempt) {
        random_suffix(temp + sizeof kTempPrefix - 1);
        // Registered before it exists, so that no moment passes in which a signal could leave it.
        slot_ = registry_add(dirFd_, temp);
        if (slot_ < 0) {
            errno = EMFILE;
            return false;
        }
        bool made = false;
        if (unnamedFd >= 0) {
            made = linkat(AT_FDCWD, fd_path(unnamedFd).c_str(), dirFd_, temp, AT_SYMLINK_FOLLOW) == 0;
        } else {
            fd_.reset(openat(dirFd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode_));
            made = static_cast<bool>(fd_);
        }
        if (made) {
            tempName_ = temp;
            return true;
        }
        const int saved = errno;
        registry_remove(slot_);
        slot_ = -1;
        errno = saved;
        if (saved != EEXIST) return false;
    }
    return false;
}

bool OutputFile::write(const void* data, size_t len) { return write_full(fd_.get(), data, len, -1); }

bool OutputFile::write_at(const void* data, size_t len, uint64_t offset) {
    return write_full(fd_.get(), data, len, static_cast<int64_t>(offset));
}

bool OutputFile::resize(uint64_t length) { return ftruncate(fd_.get(), static_cast<off_t>(length)) == 0; }

bool OutputFile::commit() {
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    const bool ok = unnamed_ ? link_unnamed() : rename_named();
    const int saved = errno;
    discard();
    errno = saved;
    return ok;
}

bool OutputFile::link_unnamed() {
    if (linkat(AT_FDCWD, fd_path(fd_.get()).c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (::close(fd_.release()) == 0) return true;
        // Data the file system could not keep must not stand under the final name.
        const int saved = errno;
        unlinkat(dirFd_, name_.c_str(), 0);
        errno = saved;
        return false;
    }
    // An entry of that name appeared since the output was created: the file gets a temporary name
    // and replaces it, as any replacement does.
    if (errno != EEXIST || !take_temp_name(fd_.get())) return false;
    unnamed_ = false;
    return rename_named();
}

bool OutputFile::rename_named() {
    struct stat st;
    // Only a file that replaces another needs its data on disk before the rename: without it, a
    // crash could leave an empty file where the old one was.
    const bool replacing = fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok = !replacing || fsync(fd_.get()) == 0;
    int saved = errno;
    if (::close(fd_.release()) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        registry_remove(slot_);
        slot_ = -1;
        tempName_.clear();
    }
    errno = saved;
    return ok;
}

void OutputFile::discard() {
    const int saved = errno;
    // An unnamed file vanishes with its descriptor.
    fd_.reset();
    unnamed_ = false;
    if (!tempName_.empty()) unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
    registry_remove(slot_);
    slot_ = -1;
    ownedDir_.reset();
    dirFd_ = -1;
    errno = saved;
}
