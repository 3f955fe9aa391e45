// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What failed, and the one reporter of both programs. Deep code returns a Failure; the command
// reports it once, through report(), which writes it where it can be read: after everything given
// to standard output so far, on a line of its own (the progress line cleared first).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// A failure as a value: a message of our form, "SUBJECT PATH PLACE: REASON", and / or a fixed
// message of the tool, which scripts match and which is printed as it is (its line end included).
// When both are given, ours comes first: it says which file and why where the fixed text does not.
struct Failure {
    std::string subject;         // "cannot create target file", "signature file"; empty: no message of ours
    std::string path;            // as given or made, never resolved (shown escaped; '' when empty)
    std::string place;           // a place inside the file, after the path ("line 7"); usually empty
    std::string reason;          // the system's text for an error number, or a few plain words
    std::string fixed;           // a fixed message, after ours or alone
    bool fixedOnStdout = false;  // the few fixed messages that go to standard output ("ERR:...")
    int error = 0;               // errno of the failed call that caused it; 0 for a fault of ours

    explicit operator bool() const { return !subject.empty() || !fixed.empty(); }
};

// A failure of our form only.
Failure failure(std::string_view subject, std::string_view path, std::string_view reason, int error = 0);
// A fixed message only, on standard error (or standard output).
Failure fixed_failure(std::string text, bool onStdout = false);

// The one form of our failure messages, without a line end: "SUBJECT PATH: REASON" (or "SUBJECT
// PATH PLACE: REASON"), PATH shown as shown_path() shows it. SUBJECT says what failed and on which
// kind of file ("cannot create target file", "signature file"); REASON is the system's error text
// when a system call failed, or a few plain words.
std::string failure_text(std::string_view subject, std::string_view path, std::string_view reason);
std::string failure_text(const Failure& f);

// Reports `f`: standard output flushed, the progress line cleared, then the message of our form on
// standard error and the fixed message on its stream. Nothing happens for an empty failure. The
// second form writes to the streams given (an ordered printer's).
void report(const Failure& f);
void report(const Failure& f, FILE* out, FILE* err);
// report(failure(subject, path, reason)).
void report_failure(std::string_view subject, std::string_view path, std::string_view reason);
// "cannot write the standard output: REASON", REASON the text of the current errno.
void report_stdout_failure();
// Flushes standard output: true when all given to it was written, otherwise false after
// report_stdout_failure().
bool flush_stdout();
// A text for standard error that is not a failure message (a usage line, the FAIL lines and the
// verdict of a check), written at the same place as a failure: after standard output, with the
// progress line cleared. `text` carries its own line end.
void report_text(std::string_view text);

// Quiet mode (-q, --quiet of each tool): only failures and warnings are printed. The account a run
// gives of itself (the line of each step, the checksum lines, a check that passes, the closing
// line) is left out, and the progress line stays off; what a command is asked to print (a
// listing, a JSON document, an item, a manifest or a signature file on standard output, the help)
// is printed as ever. Set by each program's command line before the run.
void set_quiet(bool on);
bool quiet();
// A line of that account on standard output (`text` carries its line end); nothing when quiet.
void say(std::string_view text);
