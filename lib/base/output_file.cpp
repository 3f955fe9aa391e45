// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Output files written under a temporary name, flushed and renamed into place alone or in batches,
// and the process-wide registry that removes temporary files on signals, at exit and when memory
// runs out.
#include "base/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "base/data_reader.h"
#include "base/fixed_texts.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The registry of temporary files. A signal handler may run at any moment, on any thread, so a
// slot is published only once its directory and name are in place, and the handler uses nothing
// but unlinkat() on it. It holds as many names as a run makes (the outputs of a batch wait under
// theirs without a descriptor): full, it grows by a chunk, linked once its slots are ready and
// never freed, so the handler can walk it at any moment.

constexpr int kChunkSlots = 4096;
constexpr size_t kTempNameSize = 16;  // ".fwtmp-" and 8 characters, and the NUL
constexpr char kTempPrefix[] = ".fwtmp-";

struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a temporary file
    int dirFd = -1;
    char name[kTempNameSize] = {};
};

struct Chunk {
    Slot slots[kChunkSlots];
    std::atomic<int> used{0};  // slots not free
    std::atomic<int> hint{0};  // where the search for a free slot starts
    std::atomic<Chunk*> next{nullptr};
};
Chunk g_registry;

void remove_registered() {
    for (Chunk* c = &g_registry; c; c = c->next.load(std::memory_order_acquire)) {
        for (Slot& s : c->slots) {
            if (s.state.load(std::memory_order_acquire) == 2) unlinkat(s.dirFd, s.name, 0);
        }
    }
}

// A free slot of `c` taken (state 1), or -1 when it has none.
int take_slot(Chunk* c) {
    if (c->used.load(std::memory_order_relaxed) >= kChunkSlots) return -1;
    const int start = c->hint.load(std::memory_order_relaxed);
    for (int k = 0; k < kChunkSlots; ++k) {
        const int i = (start + k) % kChunkSlots;
        int expected = 0;
        if (!c->slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        c->used.fetch_add(1, std::memory_order_relaxed);
        c->hint.store((i + 1) % kChunkSlots, std::memory_order_relaxed);
        return i;
    }
    return -1;
}

// The chunk after `c`, added when there is none (null when memory runs out).
Chunk* next_chunk(Chunk* c) {
    Chunk* next = c->next.load(std::memory_order_acquire);
    if (next) return next;
    auto* made = new (std::nothrow) Chunk;
    if (!made) return nullptr;
    if (c->next.compare_exchange_strong(next, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread linked one first
    return next;
}

// The slot's number, counted over the chunks in order; -1 when none can be had.
int registry_add(int dirFd, const char* name) {
    int base = 0;
    for (Chunk* c = &g_registry; c; c = next_chunk(c), base += kChunkSlots) {
        const int i = take_slot(c);
        if (i < 0) continue;
        Slot& s = c->slots[i];
        s.dirFd = dirFd;
        std::memcpy(s.name, name, kTempNameSize);
        s.state.store(2, std::memory_order_release);
        return base + i;
    }
    return -1;
}

void registry_remove(int slot) {
    if (slot < 0) return;
    Chunk* c = &g_registry;
    for (int n = slot / kChunkSlots; n > 0; --n) c = c->next.load(std::memory_order_acquire);
    c->slots[slot % kChunkSlots].state.store(0, std::memory_order_release);
    c->used.fetch_sub(1, std::memory_order_relaxed);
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
    if (stat(path.c_str(), &st) != 0) return errno != ENOENT;  // nothing there, or it cannot be told
    errno = 0;
    // (A directory is refused by create(), with EISDIR.)
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------

bool OutputDir::open(const std::string& path) {
    fd_.reset(open_directory(path));
    prefix_ = path.empty() ? "" : path + "/";
    return fd_.get() >= 0;
}

// ---------------------------------------------------------------------------------------------

OutputFile::~OutputFile() {
    discard();
    release_directory();
}

bool OutputFile::create(const OutputDir& dir, const std::string& name, LinkPolicy links, OutputMode mode) {
    discard();
    release_directory();
    shownPath_ = dir.prefix() + name;
    return open_temp(dir.fd(), name, links, mode);
}

bool OutputFile::create(const std::string& path, LinkPolicy links, OutputMode mode) {
    discard();
    release_directory();
    shownPath_ = path;
    std::string target = path;
    struct stat st;
    bool isLink = false;
    if (links == LinkPolicy::follow) {
        if (lstat(path.c_str(), &st) == 0) {
            isLink = S_ISLNK(st.st_mode);
        } else if (errno != ENOENT) {
            return false;
        }
    }
    if (isLink) {
        // A dangling link is replaced itself, as there is nothing it points to; a link that cannot
        // be resolved for another reason is a failure.
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        } else if (errno != ENOENT) {
            return false;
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
    release_directory();
    errno = saved;
    return false;
}

bool OutputFile::take_directory(int dirFd) {
    dirFd_ = dirFd;
    struct stat st;
    if (fstat(dirFd, &st) != 0) return false;
    dirDev_ = st.st_dev;
    dirIno_ = st.st_ino;
    return true;
}

bool OutputFile::open_temp(int dirFd, const std::string& name, LinkPolicy links, OutputMode mode) {
    placed_ = false;
    if (name.empty() || has_slash(name) || name == "." || name == "..") {
        errno = name.empty() || has_slash(name) ? EINVAL : EISDIR;
        return false;
    }
    if (!take_directory(dirFd)) return false;
    const bool exclusive = mode == OutputMode::owner_only_new;
    // (A dangling link, followed, does not exist: the link itself is then what gets replaced. A
    // private key replaces nothing, not even a dangling link.)
    const int flags = links == LinkPolicy::follow && !exclusive ? 0 : AT_SYMLINK_NOFOLLOW;
    existed_ = fstatat(dirFd, name.c_str(), &existing_, flags) == 0;
    if (!existed_ && errno != ENOENT) return false;
    if (existed_ && (S_ISDIR(existing_.st_mode) || exclusive)) {
        errno = S_ISDIR(existing_.st_mode) ? EISDIR : EEXIST;
        return false;
    }
    name_ = name;
    mode_ = mode;
    // Replacing a regular file keeps its permissions, as writing it in place would have; the
    // temporary file never has more than the final one.
    createMode_ = exclusive ? 0600 : 0666;
    if (mode == OutputMode::ordinary && existed_ && S_ISREG(existing_.st_mode)) createMode_ = existing_.st_mode & 0777;
    if (open_file() && take_identity()) return true;
    discard();
    return false;
}

bool OutputFile::create_to_park(const OutputDir& dir, const std::string& name, LinkPolicy links) {
    toPark_ = true;
    const bool made = create(dir, name, links);
    toPark_ = false;
    return made;
}

bool OutputFile::open_file() {
    if (!existed_ && !toPark_ && unnamed_files_linkable()) {
        fd_.reset(openat(dirFd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, createMode_));
        if (fd_) {
            unnamed_ = true;
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    return take_temp_name(-1);
}

// The file's identity, and the replaced file's exact mode where the umask took bits from it (or
// it has bits a create cannot give: set-id, sticky).
bool OutputFile::take_identity() {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return false;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (mode_ != OutputMode::ordinary || !existed_ || !S_ISREG(existing_.st_mode)) return true;
    const mode_t wanted = existing_.st_mode & 07777;
    return (st.st_mode & 07777) == wanted || fchmod(fd_.get(), wanted) == 0;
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

bool OutputFile::same_final_name(const OutputFile& other) const {
    return dirDev_ == other.dirDev_ && dirIno_ == other.dirIno_ && name_ == other.name_;
}

bool OutputFile::write(const void* data, size_t len) { return write_full(fd_.get(), data, len, -1) && wrote(len); }

bool OutputFile::write_at(const void* data, size_t len, uint64_t offset) {
    return write_full(fd_.get(), data, len, static_cast<int64_t>(offset)) && wrote(len);
}

bool OutputFile::wrote(size_t len) {
    // A large output has its write-back started as it is written, so that the commit's flush,
    // which must wait for the disk, finds little left to write: 1 GiB unpacked took 1.14 s, a
    // third of it waiting for that flush. Only a start: a failure is the flush's to tell.
    unstarted_ += len;
    if (unstarted_ >= kWritebackStep) {
        sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        unstarted_ = 0;
    }
    return true;
}

bool OutputFile::resize(uint64_t length) { return ftruncate(fd_.get(), static_cast<off_t>(length)) == 0; }

bool OutputFile::commit() {
    OutputBatch batch;
    batch.add(*this);
    const int error = batch.commit().front();
    if (error != 0) {
        errno = error;
        return false;
    }
    return batch.sync_directories();
}

bool OutputFile::put_in_place() {
    if (!(unnamed_ ? link_unnamed() : rename_named())) return false;
    placed_ = true;
    return true;
}

bool OutputFile::link_unnamed() {
    if (linkat(AT_FDCWD, fd_path(fd_.get()).c_str(), dirFd_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // An entry of that name appeared since the output was created: the file gets a temporary
        // name and replaces it, as any replacement does; a private key never replaces anything.
        if (errno != EEXIST || mode_ == OutputMode::owner_only_new || !take_temp_name(fd_.get())) return false;
        unnamed_ = false;
        return rename_named();
    }
    unnamed_ = false;
    if (close_fd()) return true;
    // A file the file system would not close is not left under a name that had nothing before.
    const int saved = errno;
    remove_final_name();
    errno = saved;
    return false;
}

bool OutputFile::park() {
    if (parked()) return true;
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    // (The temporary name comes before the close: an unnamed file would vanish with it.)
    if ((unnamed_ && !take_temp_name(fd_.get())) || !close_fd()) {
        discard();
        return false;
    }
    unnamed_ = false;
    return true;
}

bool OutputFile::unpark() {
    if (!parked()) {
        errno = EBADF;
        return false;
    }
    // (Only the file it parked: the name may have been given to another meanwhile.)
    fd_.reset(openat(dirFd_, tempName_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd_ && fstat(fd_.get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
    if (fd_) errno = ESTALE;
    discard();
    return false;
}

bool OutputFile::rename_named() {
    // Closed before it takes the final name, so that a failed close leaves that name as it was (a
    // parked output is closed already).
    if (fd_ && !close_fd()) return false;
    if (mode_ == OutputMode::owner_only_new) {
        // A link, unlike a rename, fails when the name has an entry.
        if (linkat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), 0) != 0) return false;
        // Should the temporary name stay, it is still registered and goes at exit.
        if (unlinkat(dirFd_, tempName_.c_str(), 0) != 0) return true;
    } else if (renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
        return false;
    }
    registry_remove(slot_);
    slot_ = -1;
    tempName_.clear();
    return true;
}

bool OutputFile::close_fd() { return ::close(fd_.release()) == 0; }

bool OutputFile::withdraw() {
    if (!placed_) {
        errno = EINVAL;
        return false;
    }
    if (!remove_final_name()) return false;
    placed_ = false;
    return true;
}

bool OutputFile::remove_final_name() {
    struct stat st;
    if (fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_dev != dev_ || st.st_ino != ino_) {
        errno = ESTALE;
        return false;
    }
    return unlinkat(dirFd_, name_.c_str(), 0) == 0;
}

void OutputFile::discard() {
    const int saved = errno;
    // An unnamed file vanishes with its descriptor.
    fd_.reset();
    unnamed_ = false;
    while (!tempName_.empty() && unlinkat(dirFd_, tempName_.c_str(), 0) != 0 && errno == EINTR) {
    }
    tempName_.clear();
    registry_remove(slot_);
    slot_ = -1;
    errno = saved;
}

void OutputFile::release_directory() {
    ownedDir_.reset();
    dirFd_ = -1;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The most outputs a run keeps open.
constexpr size_t kOpenMost = 1024;
// From this many outputs on, one syncfs of their file system flushes them: each fsync costs a
// journal commit, and 15 000 new files took 5.4 s to fsync one by one here, against 0.2 s for one
// syncfs.
constexpr size_t kSyncfsFrom = 16;

bool retried(int rc) { return rc == 0 || errno != EINTR; }

bool flushed(int fd) {
    int rc;
    do rc = fsync(fd);
    while (!retried(rc));
    return rc == 0;
}

bool file_system_flushed(int fd) {
    int rc;
    do rc = syncfs(fd);
    while (!retried(rc));
    return rc == 0;
}

}  // namespace

FlushAhead::FlushAhead(const OutputDir& dir) : fd_(openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        fd_.reset();
    }
}

FlushAhead::~FlushAhead() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void FlushAhead::wrote(uint64_t bytes) {
    if (!fd_) return;
    unflushed_ += bytes;
    if (unflushed_ < kStep) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (wanted_) return;  // the one asked for has not begun: it will flush these too
        wanted_ = true;
    }
    unflushed_ = 0;
    wake_.notify_one();
}

void FlushAhead::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || closing_; });
        if (closing_) return;
        lock.unlock();
        syncfs(fd_.get());  // (not told: see the class)
        lock.lock();
        wanted_ = false;
    }
}

size_t outputs_open_most() {
    struct rlimit r;
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
    const size_t quarter = static_cast<size_t>(limit / 4);
    return std::clamp<size_t>(quarter > 16 ? quarter - 16 : 0, 8, kOpenMost);
}

void OutputBatch::add(OutputFile& out) { waiting_.push_back(&out); }

std::vector<int> OutputBatch::commit(bool stopAtFailure) {
    std::vector<OutputFile*> outputs;
    outputs.swap(waiting_);
    return put_in_place(outputs, stopAtFailure);
}

std::vector<int> OutputBatch::put_in_place(const std::vector<OutputFile*>& outputs, bool stopAtFailure) {
    std::vector<int> errors(outputs.size(), 0);
    flush_data(outputs, &errors);
    bool stopped = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        OutputFile& out = *outputs[i];
        if (stopped) {
            errors[i] = ECANCELED;
        } else if (errors[i] == 0 && !out.put_in_place()) {
            errors[i] = errno;
        }
        if (errors[i] == 0) {
            note_directory(out);
        } else {
            out.discard();
            stopped = stopAtFailure;
        }
    }
    return errors;
}

// Every output's data on disk, before any of them has its final name. A parked output is flushed
// with its file system: an fsync of the file opened again would not tell of a write-back that
// failed before, so when that flush fails, so does the output.
void OutputBatch::flush_data(const std::vector<OutputFile*>& outputs, std::vector<int>* errors) {
    const bool bySyncfs = outputs.size() >= kSyncfsFrom ||
                          std::any_of(outputs.begin(), outputs.end(), [](const OutputFile* o) { return o->parked(); });
    std::vector<std::pair<int, int>> synced;  // a directory, and the errno of its file system's flush
    for (size_t i = 0; i < outputs.size(); ++i) {
        const OutputFile& out = *outputs[i];
        if (!out.fd_ && !out.parked()) {
            (*errors)[i] = EBADF;
            continue;
        }
        int fileSystemError = 0;
        if (bySyncfs) {
            auto d = std::find_if(synced.begin(), synced.end(), [&](const auto& s) { return s.first == out.dirFd_; });
            if (d == synced.end()) d = synced.insert(d, {out.dirFd_, file_system_flushed(out.dirFd_) ? 0 : errno});
            fileSystemError = d->second;
            if (fileSystemError == 0) continue;
        }
        // A failure may be anybody's on that file system: each open output's fsync tells whether
        // it is ours.
        if (out.parked()) {
            (*errors)[i] = fileSystemError;
        } else if (!flushed(out.fd_.get())) {
            (*errors)[i] = errno;
        }
    }
}

void OutputBatch::note_directory(const OutputFile& out) {
    for (const Directory& d : directories_)
        if (d.dev == out.dirDev_ && d.ino == out.dirIno_) return;
    UniqueFd fd(fcntl(out.dirFd_, F_DUPFD_CLOEXEC, 0));
    const int error = fd ? 0 : errno;
    directories_.push_back({out.dirDev_, out.dirIno_, std::move(fd), error});
}

bool OutputBatch::sync_directories() {
    int error = 0;
    for (const Directory& d : directories_) {
        const bool ok = d.fd && flushed(d.fd.get());
        if (!ok && error == 0) error = d.fd ? errno : d.error;
    }
    directories_.clear();
    errno = error;
    return error == 0;
}
