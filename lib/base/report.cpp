// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The form of failure messages and the one reporter.
#include "base/report.h"

#include <cerrno>
#include <cstring>

#include "base/progress.h"
#include "base/text.h"

Failure failure(std::string_view subject, std::string_view path, std::string_view reason, int error) {
    Failure f;
    f.subject = subject;
    f.path = path;
    f.reason = reason;
    f.error = error;
    return f;
}

Failure fixed_failure(std::string text, bool onStdout) {
    Failure f;
    f.fixed = std::move(text);
    f.fixedOnStdout = onStdout;
    return f;
}

namespace {

bool g_quiet = false;  // set once by the command line, before any thread starts

std::string form(std::string_view subject, std::string_view path, std::string_view place, std::string_view reason) {
    std::string text(subject);
    text += ' ';
    text += shown_path(path);
    if (!place.empty()) {
        text += ' ';
        text += place;
    }
    text += ": ";
    text += reason;
    return text;
}

}  // namespace

std::string failure_text(std::string_view subject, std::string_view path, std::string_view reason) {
    return form(subject, path, {}, reason);
}

std::string failure_text(const Failure& f) { return form(f.subject, f.path, f.place, f.reason); }

void report(const Failure& f, FILE* out, FILE* err) {
    if (!f) return;
    std::fflush(out);
    progress_clear();
    // Each message goes out in one call, so that a line stays whole.
    if (!f.subject.empty()) std::fputs((failure_text(f) + "\n").c_str(), err);
    if (!f.fixed.empty()) std::fputs(f.fixed.c_str(), f.fixedOnStdout ? out : err);
}

void report(const Failure& f) { report(f, stdout, stderr); }

void report_failure(std::string_view subject, std::string_view path, std::string_view reason) {
    report(failure(subject, path, reason));
}

void report_stdout_failure() {
    const int error = errno;
    report(failure("cannot write", "the standard output", std::strerror(error), error));
}

bool flush_stdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    report_stdout_failure();
    return false;
}

void report_text(std::string_view text) {
    std::fflush(stdout);
    progress_clear();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void set_quiet(bool on) { g_quiet = on; }

bool quiet() { return g_quiet; }

void say(std::string_view text) {
    if (!g_quiet) std::fwrite(text.data(), 1, text.size(), stdout);
}
