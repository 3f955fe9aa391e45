// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Output names checked and resolved, outputs committed alone or as a pair.
#include "blocksieve/blocksieve_outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"

namespace {

// Blocks every signal that can be blocked while an object lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

}  // namespace

std::string NamedOutput::shown() const { return shown_path(path_); }

std::string NamedOutput::subject(const char* verb) const { return std::string(verb) + " " + role_ + " file"; }

bool NamedOutput::not_regular() const {
    report_failure(subject("Cannot create"), path_, "not a regular file");
    return false;
}

bool NamedOutput::create() {
    // (A status that cannot be taken is the module's to report, with the message of its own below.)
    if (output_names_special_file(path_) && errno == 0) return not_regular();
    if (!file_.create(path_, LinkPolicy::follow)) {
        // The data file and the list have a message of their own, their path as given.
        if (strcmp(role_, "data") == 0 || strcmp(role_, "list") == 0) {
            report(fixed_failure(text_printf(kOutputOpenError, role_, path_, strerror(errno))));
        } else {
            report_failure(subject("Cannot create"), path_, strerror(errno));
        }
        return false;
    }
    // Checked again on what the module found, in case the name changed in between.
    if (file_.replaces_special_file()) {
        file_.discard();
        return not_regular();
    }
    return true;
}

bool NamedOutput::same_as(const NamedOutput& other) const {
    // Both from what the module found when it created the outputs: the file each replaces, and
    // the directory and name each will have.
    const bool sameFile = other.file_.replaces() && file_.replaces_file(other.file_.replaced());
    if (!sameFile && !file_.same_final_name(other.file_)) return false;
    report_failure(subject("Cannot create"), path_,
                   std::string("the same file as ") + other.role_ + " file " + other.shown());
    return true;
}

bool NamedOutput::is_input(const struct stat& input, const char* what, const char* inputPath) const {
    if (!file_.replaces_file(input)) return false;
    report_failure(subject("Cannot create"), path_,
                   std::string("the same file as ") + what + " " + shown_path(inputPath));
    return true;
}

bool NamedOutput::write_failed(const char* reason) const {
    report_failure(subject("Cannot write"), path_, reason);
    return false;
}

bool NamedOutput::commit() { return file_.commit() || write_failed(strerror(errno)); }

namespace {

// A second name for the file `name` of directory `dirFd`, in the same directory, while the pair is
// replaced.
class Backup {
public:
    Backup(int dirFd, const std::string& name) : dirFd_(dirFd), of_(name) {
        for (int attempt = 0; attempt < 100 && !made_; ++attempt) {
            name_.assign(1, '.');
            name_.append(name, 0, 200);
            name_ += ".blocksieve-old-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            made_ = linkat(dirFd_, name.c_str(), dirFd_, name_.c_str(), 0) == 0;
            if (!made_ && errno != EEXIST) break;
        }
    }
    ~Backup() { remove(); }
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    // Removes the second name; false (errno set) when it stays.
    bool remove() {
        while (made_ && unlinkat(dirFd_, name_.c_str(), 0) != 0) {
            if (errno != EINTR) return false;
        }
        made_ = false;
        return true;
    }
    // Renames the old file back to its name.
    bool restore() {
        made_ = made_ && renameat(dirFd_, name_.c_str(), dirFd_, of_.c_str()) != 0;
        return !made_;
    }

private:
    int dirFd_;
    std::string of_, name_;
    bool made_ = false;
};

}  // namespace

bool commit_pair(NamedOutput& first, NamedOutput& second) {
    SignalsHeld held;
    OutputFile& one = first.file_;
    const bool hadOld = one.replaces();
    Backup old(one.dir_fd(), one.name());
    OutputBatch batch;
    batch.add(one);
    batch.add(second.file_);
    const std::vector<int> errors = batch.commit(true);
    if (errors[0] != 0) return first.write_failed(strerror(errors[0]));
    if (errors[1] == 0) {
        if (!batch.sync_directories()) return second.write_failed(strerror(errno));
        if (old.remove()) return true;
        // The pair is new; the old data file's second name stays beside it.
        Failure f = failure(std::string("Cannot remove old ") + first.role_ + " file", old.name(), strerror(errno));
        f.place = "beside " + first.shown();
        report(f);
        return false;
    }
    second.write_failed(strerror(errors[1]));
    const bool putBack = hadOld ? old.made() && old.restore() : one.withdraw();
    if (!putBack) {
        Failure f =
            failure(first.subject("Cannot put back"), first.path_,
                    std::string("the new one stays, ") + second.role_ + " file " + second.shown() + " is not new");
        f.place = "as it was";
        report(f);
    }
    batch.sync_directories();  // the pair as it was, on disk too
    return false;
}
