// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Writing an output file safely, for every file the tools write: the bytes go to a temporary file
// beside the final name and reach the final name only through one link or rename, once they are
// complete and on disk.
//
// - A new name (no entry has it when the output is created) gets an unnamed file (O_TMPFILE) in
//   its directory, linked to the name by the commit: nothing of it can be left behind, not even by
//   SIGKILL, and a new file costs no more than an ordinary create (a rename costs as much again).
//   Where the file system has no unnamed files, and whenever an entry is to be replaced, the
//   temporary file has a short name (".fwtmp-XXXXXX") instead, as below.
// - A named temporary file is in the final name's directory, so any final name the file system
//   allows works, and is created exclusively (O_EXCL). Every temporary file has, from its first
//   moment, permissions no wider than the final file's: those an ordinary create gives (0666 less
//   the umask), or those of the regular file it replaces, or 0600 for a file only its owner may
//   read. Setting the replaced file's mode is part of the create: if it fails, the create fails.
// - It is removed when the output is discarded or destroyed without a commit, at exit, on every
//   catchable terminating signal, and when memory runs out (a message and a failure status, no
//   abort). SIGKILL cannot be caught: it leaves a named temporary file (never an unnamed one), and
//   never a partial final file.
// - A commit first flushes the data (fsync; for a batch of many outputs one syncfs of their file
//   system, with fsync of each output only when that fails), then links or renames each output to
//   its final name, in order, then flushes each directory that received a name, once. So a reported
//   success survives a power loss, and after a crash at any point every final name holds its old
//   file or the complete new one. A failed commit leaves the final name as it was (a named
//   temporary file is closed before its rename; an unnamed one whose close fails once it has its
//   name is taken back, by its identity), but for a failed flush of the directory, the last step,
//   after which the new file has its name.
// - The rename replaces whatever entry has the final name (a symbolic link, a hard link, a named
//   pipe, a device: the entry is replaced, never written through; an entry that appeared after an
//   unnamed file was created is replaced the same way); a directory there is refused before
//   anything is created. A file created as OutputMode::owner_only_new never replaces anything: its
//   create fails when the name has an entry, and so does its commit when one appeared meanwhile
//   (EEXIST either way), so of two runs that race for one name exactly one gets it.
// - Names are resolved once, in a directory opened once: a directory renamed or swapped for a link
//   while the tool runs cannot redirect the writes.
// - Whatever the module cannot find out (a status it cannot take) is a failure, never taken to
//   mean that nothing is there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

// Installs the clean-up of temporary files: handlers for the catchable terminating signals (a
// disposition of SIG_IGN is left alone; a handler installed before is called after the clean-up),
// an out-of-memory handler that cleans up, writes "not enough memory" and exits with
// `failureStatus`, and SIGXFSZ ignored (a write past the file size limit fails with EFBIG instead
// of killing the process). Called again, it only puts back handlers that were replaced.
void output_cleanup_install(int failureStatus);

// Whether an output the user named would stand in place of something other than a regular file or
// a directory: `path` (a symbolic link followed) names a device, a named pipe or a socket (errno
// then 0), or its status cannot be taken for any reason but there being nothing (errno set). Such an
// output is refused before anything is created beside it, never replaced (a directory is refused
// by create()).
bool output_names_special_file(const std::string& path);

// Whether two statuses are of one file (the same device and inode, whatever the names).
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory that outputs are created in, opened once.
class OutputDir {
public:
    OutputDir() = default;
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;

    // Opens `path` (empty: the current directory). false with errno set.
    bool open(const std::string& path);
    int fd() const { return fd_.get(); }
    // The text that prefixes a name in messages: "PATH/", or "" for the current directory.
    const std::string& prefix() const { return prefix_; }

private:
    UniqueFd fd_;
    std::string prefix_;
};

// The permissions of a new output.
enum class OutputMode {
    ordinary,        // what an ordinary create gives (0666 less the umask), or the replaced file's mode
    owner_only_new,  // 0600 from its first moment, and only ever a new name (a private key)
};

// How a final name that is a symbolic link is treated.
enum class LinkPolicy {
    replace,  // the link itself is replaced (names the tool derived, e.g. unpacked item files)
    follow,   // the file it points to is replaced and the link stays (names the user gave)
};

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for `name` (no '/') in `dir`. false with errno set: EISDIR when a
    // directory has the final name, EEXIST when anything has it and the mode is owner_only_new,
    // EINVAL for an empty name or one with '/'.
    bool create(const OutputDir& dir, const std::string& name, LinkPolicy links = LinkPolicy::replace,
                OutputMode mode = OutputMode::ordinary);
    // Creates the temporary file for the file at `path`, in its directory.
    bool create(const std::string& path, LinkPolicy links, OutputMode mode = OutputMode::ordinary);

    int fd() const { return fd_.get(); }
    // The final name as given (directory prefix and name), for messages.
    const std::string& path() const { return shownPath_; }
    // Status of the entry the final name had when the output was created (following a link when
    // the policy follows links); false when there was none.
    bool replaces() const { return existed_; }
    const struct stat& replaced() const { return existing_; }
    // Whether the entry the output replaces is the file `other` (an input must not be replaced).
    bool replaces_file(const struct stat& other) const { return existed_ && same_file(existing_, other); }
    // Whether it replaces something other than a regular file (a device, a named pipe, a link that
    // is not followed): for a name the user gave, what output_names_special_file() refused before,
    // seen again in the status the create took, in case the entry changed in between.
    bool replaces_special_file() const { return existed_ && !S_ISREG(existing_.st_mode); }
    // Whether both outputs have one final name: the same name in the same directory (links followed
    // as their policies say), whether or not anything has it yet.
    bool same_final_name(const OutputFile& other) const;
    // Writes at the file position / at `offset`, in calls of at most 1 MiB. false with errno set.
    bool write(const void* data, size_t len);
    bool write_at(const void* data, size_t len, uint64_t offset);
    // Sets the file's length (a final hole).
    bool resize(uint64_t length);

    // Gives up the descriptor of an output whose bytes are all written while it waits for its
    // commit, so that a run can keep many waiting: an unnamed file is first given a temporary name
    // (removed as every temporary file is). false with errno set; the output is then discarded.
    bool park();
    bool parked() const { return !fd_ && !tempName_.empty(); }
    // create() for an output that will be parked: its temporary file is named from the start,
    // which costs no more than an unnamed one, where parking that would cost a link.
    bool create_to_park(const OutputDir& dir, const std::string& name, LinkPolicy links = LinkPolicy::replace);
    // Opens a parked output again, to write more of it (and park it again). false with errno set;
    // the output is then discarded.
    bool unpark();

    // Puts the output in place as a batch of one (see OutputBatch): its data flushed, linked or
    // renamed to the final name, the directory flushed. false with errno set; the final name then
    // holds what it held, except when only the flush of the directory failed (the complete output
    // has its name, but a power loss may take it back).
    bool commit();
    // Takes a committed output back: removes its final name when that is still this output's file
    // (the same device and inode), so that nothing another run put there meanwhile is removed.
    // false with errno set (ESTALE when the name is another file's now).
    bool withdraw();
    // Removes the temporary file; nothing happens after a commit or before a create.
    void discard();

    // The directory of the final name (a link followed as the policy says) and the name in it.
    int dir_fd() const { return dirFd_; }
    const std::string& name() const { return name_; }

private:
    friend class OutputBatch;

    bool open_temp(int dirFd, const std::string& name, LinkPolicy links, OutputMode mode);
    bool open_file();
    bool take_directory(int dirFd);
    bool take_identity();
    // Gives the output a registered temporary name: a new file (unnamedFd -1), or a link to the
    // unnamed file unnamedFd.
    bool take_temp_name(int unnamedFd);
    // The commit's steps, after the data is flushed: the final name, then the file closed.
    bool put_in_place();
    bool link_unnamed();
    bool rename_named();
    bool close_fd();
    bool remove_final_name();
    // Counts `len` bytes written, starting the write-back of the file every kWritebackStep; true.
    bool wrote(size_t len);
    static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
    void release_directory();

    int dirFd_ = -1;     // the directory of the final name: an OutputDir's, or ownedDir_
    UniqueFd ownedDir_;  // the directory opened for a path
    dev_t dirDev_ = 0;   // its identity
    ino_t dirIno_ = 0;
    UniqueFd fd_;
    bool unnamed_ = false;  // fd_ is an unnamed file, to be linked to the final name
    bool toPark_ = false;   // create a named temporary file (create_to_park)
    OutputMode mode_ = OutputMode::ordinary;
    mode_t createMode_ = 0666;  // before the umask
    int slot_ = -1;             // in the clean-up registry
    std::string name_;          // final name within the directory
    std::string tempName_;      // temporary name within the directory
    std::string shownPath_;
    bool existed_ = false;
    struct stat existing_ {};
    bool placed_ = false;  // committed: the final name is this file
    dev_t dev_ = 0;        // the file's identity, for withdraw()
    ino_t ino_ = 0;
    uint64_t unstarted_ = 0;  // bytes written since the write-back was last started
};

// Flushes what has been written to the file system of an out directory so far, on a thread of its
// own beside the writing, so that the flush of a later commit finds little left to wait for. It
// flushes data only and names nothing, so it may run before anything is known to be worth keeping.
// Its result is not told: it flushes through a descriptor of its own, and a write-back failure
// stays for the commit's flush (through the directory's descriptor, open since before the writes)
// to report.
class FlushAhead {
public:
    // Does nothing when its descriptor or its thread cannot be had.
    explicit FlushAhead(const OutputDir& dir);
    ~FlushAhead();  // waits for a flush that runs
    FlushAhead(const FlushAhead&) = delete;
    FlushAhead& operator=(const FlushAhead&) = delete;

    // `bytes` more were written (a file completed counts as at least kFileBytes): once kStep have
    // been written since the last flush began, the next begins, unless one still runs.
    void wrote(uint64_t bytes);
    static constexpr uint64_t kStep = uint64_t{64} << 20;
    static constexpr uint64_t kFileBytes = 16 << 10;

private:
    void run();

    UniqueFd fd_;
    uint64_t unflushed_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;  // a flush is asked for
    bool closing_ = false;
    std::thread thread_;
};

// How many outputs a run keeps open at once: a quarter of the descriptors the process may open,
// less a few for its inputs, at most 1024; a run that waits for more parks the others.
size_t outputs_open_most();

// Outputs put in place together, so that what makes them survive a power loss costs about what it
// costs one of them: every output's data is flushed first (one syncfs of their file system for a
// batch of many or with a parked output, fsync of each for a few), then each is linked or renamed
// to its final name in the order they were added, and each directory that received a name is
// flushed once, after the last link or rename into it (sync_directories()). A batch may be
// committed several times; the directories are flushed once, at the end.
class OutputBatch {
public:
    OutputBatch() = default;
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // `out`, whose bytes are all written, waits for the next commit; it must live until then.
    void add(OutputFile& out);
    size_t waiting() const { return waiting_.size(); }
    // Puts the waiting outputs in place. The result has one entry per output, in the order they
    // were added: 0 when it has its final name, or the errno of its failure (it is then
    // discarded, and its final name holds what it held). With `stopAtFailure`, the outputs after
    // one that failed are discarded too, with ECANCELED, rather than put in place.
    std::vector<int> commit(bool stopAtFailure = false);
    // Flushes, once each, the directories that received names from this batch's commits. false
    // with errno set (the outputs keep their names, but a power loss may take them back).
    bool sync_directories();

private:
    static void flush_data(const std::vector<OutputFile*>& outputs, std::vector<int>* errors);
    std::vector<int> put_in_place(const std::vector<OutputFile*>& outputs, bool stopAtFailure);
    void note_directory(const OutputFile& out);

    std::vector<OutputFile*> waiting_;
    struct Directory {
        dev_t dev;
        ino_t ino;
        UniqueFd fd;  // a duplicate (none when it could not be made ...
        int error;    // ... for this reason)
    };
    std::vector<Directory> directories_;
};
