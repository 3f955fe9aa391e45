// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Writing an output file safely, for every file the tools write: the bytes go to a temporary file
// beside the final name and reach the final name only through one link or rename, once they are
// complete.
//
// - A new name (no entry has it when the output is created) gets an unnamed file (O_TMPFILE) in
//   its directory, linked to the name by commit(): nothing of it can be left behind, not even by
//   SIGKILL, and a new file costs no more than an ordinary create (a rename costs as much again).
//   Where the file system has no unnamed files, and whenever an entry is to be replaced, the
//   temporary file has a short name (".fwtmp-XXXXXX") instead, as below.
// - A named temporary file is in the final name's directory, so any final name the file system
//   allows works, and is created exclusively (O_EXCL) with the mode an ordinary create gives (0666
//   less the umask), or the mode of the regular file it replaces (or 0600, for a file only its
//   owner may read, from its first moment).
// - It is removed when the output is discarded or destroyed without a commit, at exit, on every
//   catchable terminating signal, and when memory runs out (a message and a failure status, no
//   abort). SIGKILL cannot be caught: it leaves a named temporary file (never an unnamed one), and
//   never a partial final file.
// - commit() renames it over whatever entry has the final name (a symbolic link, a hard link, a
//   named pipe, a device: the entry is replaced, never written through; an entry that appeared
//   after an unnamed file was created is replaced the same way); a directory there is refused
//   before anything is created. When an entry is replaced, the data is flushed (fsync) before the
//   rename, so that after a crash the old file or the complete new one stands.
// - Names are resolved once, in a directory opened once: a directory renamed or swapped for a link
//   while the tool runs cannot redirect the writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

// Installs the clean-up of temporary files: handlers for the catchable terminating signals (a
// disposition of SIG_IGN is left alone; a handler installed before is called after the clean-up),
// an out-of-memory handler that cleans up, writes "not enough memory" and exits with
// `failureStatus`, and SIGXFSZ ignored (a write past the file size limit fails with EFBIG instead
// of killing the process). Called again, it only puts back handlers that were replaced.
void output_cleanup_install(int failureStatus);

// Whether an output the user named would stand in place of something other than a regular file or
// a directory: `path` (a symbolic link followed) names a device, a named pipe or a socket. Such an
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
    ordinary,    // what an ordinary create gives (0666 less the umask), or the replaced file's mode
    owner_only,  // 0600 from its first moment, whatever it replaces (a private key)
};

// How a final name that is a symbolic link is treated.
enum class LinkPolicy {
    replace,  // the link itself is replaced (names the tool derived, e.g. unpacked item files)
    follow,   // the file it points to is replaced and the link stays (names the user gave)
};

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for `name` (no '/') in `dir`. false with errno set: EISDIR when a
    // directory has the final name, EINVAL for an empty name or one with '/'.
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

    // Writes at the file position / at `offset`, in calls of at most 1 MiB. false with errno set.
    bool write(const void* data, size_t len);
    bool write_at(const void* data, size_t len, uint64_t offset);
    // Sets the file's length (a final hole).
    bool resize(uint64_t length);

    // Closes the file and renames it over the final name (flushing it first when an entry is
    // replaced). false with errno set; the temporary file is then removed.
    bool commit();
    // Removes the temporary file; nothing happens after a commit or before a create.
    void discard();

private:
    bool open_temp(int dirFd, const std::string& name, LinkPolicy links, OutputMode mode);
    // Gives the output a registered temporary name: a new file (unnamedFd -1), or a link to the
    // unnamed file unnamedFd.
    bool take_temp_name(int unnamedFd);
    bool link_unnamed();
    bool rename_named();

    int dirFd_ = -1;     // the directory of the final name: an OutputDir's, or ownedDir_
    UniqueFd ownedDir_;  // the directory opened for a path
    UniqueFd fd_;
    bool unnamed_ = false;      // fd_ is an unnamed file, to be linked to the final name
    mode_t createMode_ = 0666;  // before the umask
    int slot_ = -1;             // in the clean-up registry
    std::string name_;          // final name within the directory
    std::string tempName_;      // temporary name within the directory
    std::string shownPath_;
    bool existed_ = false;
    struct stat existing_ {};
};
