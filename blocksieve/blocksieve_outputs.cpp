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

void NamedOutput::report_not_put_back(const NamedOutput& list, const std::string& oldName) const {
    std::string reason = std::string("the new one stays, ") + list.role_ + " file " + list.shown() + " is not new";
    if (!oldName.empty()) reason += "; the old one is " + shown_path(oldName) + " beside it";
    Failure f = failure(subject("Cannot put back"), path_, reason);
    f.place = "as it was";
    report(f);
}

namespace {

bool interrupted(int rc) { return rc != 0 && errno == EINTR; }

// The old data file kept under a second name, `.NAME.blocksieve-old-PID-N`, in its directory
// (the directory the output module opened once: every call is relative to it), while the pair is
// replaced.
class Backup {
public:
    Backup(int dirFd, const std::string& name) : dirFd_(dirFd), of_(name) {}
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Links the second name to what the name has now. true when it is made, or when the name has
    // nothing to keep (made() then false); false with errno set when an old file cannot be kept.
    bool make() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_.assign(1, '.');
            name_.append(of_, 0, 200);
            name_ += ".blocksieve-old-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            int rc;
            do rc = linkat(dirFd_, of_.c_str(), dirFd_, name_.c_str(), 0);
            while (interrupted(rc));
            if (rc == 0) return made_ = true;
            if (errno == ENOENT) return true;
            if (errno != EEXIST) return false;
        }
        return false;
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }
    // Removes the second name; false (errno set) when it stays. Either way it is no longer kept.
    bool remove() {
        if (!made_) return true;
        made_ = false;
        int rc;
        do rc = unlinkat(dirFd_, name_.c_str(), 0);
        while (interrupted(rc));
        return rc == 0;
    }
    // Renames the old file back over the name; false (errno set) when it stays under the second name.
    bool restore() {
        int rc;
        do rc = renameat(dirFd_, name_.c_str(), dirFd_, of_.c_str());
        while (interrupted(rc));
        if (rc == 0) made_ = false;
        return rc == 0;
    }
    // Leaves the second name as it is (the old file's only name, or one that could not be removed).
    void forget() { made_ = false; }

private:
    int dirFd_;
    std::string of_, name_;
    bool made_ = false;
};

// The warning for a second name that stays: "Cannot remove old data file NAME beside PATH: REASON".
void warn_backup_stays(const NamedOutput& data, const Backup& old, int error) {
    Failure f = failure("Cannot remove old data file", old.name(), strerror(error));
    f.place = "beside " + shown_path(data.path());
    report(f);
}

}  // namespace

// The steps, each checked, each leaving the old pair or the new one: the old data file's second
// name (when it cannot be made, nothing is put in place); both files flushed; the data file put in
// place, then the list (when the list fails, the old data file is renamed back, or the new one
// taken back when there was none); the directories flushed; the second name removed (when it
// cannot be, a warning names it: the new pair is in place).
bool commit_pair(NamedOutput& first, NamedOutput& second) {
    SignalsHeld held;
    OutputFile& one = first.file_;
    Backup old(one.dir_fd(), one.name());
    if (!old.make()) {
        const int error = errno;
        one.discard();
        second.file_.discard();
        return first.write_failed(strerror(error));
    }
    OutputBatch batch;
    batch.add(one);
    batch.add(second.file_);
    const std::vector<int> errors = batch.commit(true);
    bool ok = false;
    if (errors[0] != 0) {
        first.write_failed(strerror(errors[0]));
    } else if (errors[1] != 0) {
        second.write_failed(strerror(errors[1]));
        const bool putBack = old.made() ? old.restore() : one.withdraw();
        if (!putBack) {
            // The second name is then the old data file's only one: it stays.
            first.report_not_put_back(second, old.made() ? old.name() : "");
            old.forget();
        }
        // The pair as it was, on disk too (a failure here has nothing more to tell: the run failed).
        batch.sync_directories();
    } else if (!batch.sync_directories()) {
        second.write_failed(strerror(errno));
    } else {
        ok = true;
    }
    if (!old.remove()) warn_backup_stays(first, old, errno);
    return ok;
}
