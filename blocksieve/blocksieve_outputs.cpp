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

// Where a user's path ends up, following a symbolic link as the output module does.
void final_entry(const std::string& path, std::string* dir, std::string* name) {
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    const size_t slash = target.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    *name = slash == std::string::npos ? target : target.substr(slash + 1);
}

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
    if (output_names_special_file(path_)) return not_regular();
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
    if (file_.replaces() && !S_ISREG(file_.replaced().st_mode)) {
        file_.discard();
        return not_regular();
    }
    final_entry(path_, &dir_, &name_);
    struct stat st;
    if (stat(dir_.c_str(), &st) == 0) {
        dirDev_ = st.st_dev;
        dirIno_ = st.st_ino;
    }
    return true;
}

bool NamedOutput::same_as(const NamedOutput& other) const {
    const bool sameFile = other.file_.replaces() && file_.replaces_file(other.file_.replaced());
    const bool sameName = dirDev_ == other.dirDev_ && dirIno_ == other.dirIno_ && name_ == other.name_;
    if (!sameFile && !sameName) return false;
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

// A second name for the file at dir/name, in the same directory, while the pair is replaced.
class Backup {
public:
    Backup(const std::string& dir, const std::string& name) : dir_(dir), of_(name) {
        const std::string from = dir + "/" + name;
        for (int attempt = 0; attempt < 100 && !made_; ++attempt) {
            name_.assign(1, '.');
            name_.append(name, 0, 200);
            name_ += ".blocksieve-old-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            made_ = link(from.c_str(), (dir + "/" + name_).c_str()) == 0;
            if (!made_ && errno != EEXIST) break;
        }
    }
    ~Backup() {
        if (made_) unlink((dir_ + "/" + name_).c_str());
    }
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    bool made() const { return made_; }
    // Renames the old file back to its name.
    bool restore() {
        made_ = made_ && rename((dir_ + "/" + name_).c_str(), (dir_ + "/" + of_).c_str()) != 0;
        return !made_;
    }

private:
    std::string dir_, of_, name_;
    bool made_ = false;
};

}  // namespace

bool commit_pair(NamedOutput& first, NamedOutput& second) {
    SignalsHeld held;
    const bool hadOld = first.file_.replaces();
    Backup old(first.dir_, first.name_);
    if (!first.commit()) return false;
    if (second.commit()) return true;
    const bool putBack = hadOld ? old.made() && old.restore() : unlink((first.dir_ + "/" + first.name_).c_str()) == 0;
    if (!putBack) {
        Failure f =
            failure(first.subject("Cannot put back"), first.path_,
                    std::string("the new one stays, ") + second.role_ + " file " + second.shown() + " is not new");
        f.place = "as it was";
        report(f);
    }
    return false;
}
