// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The files blocksieve writes, on top of the shared output module: names the user gave (a symbolic
// link is followed), refused when they stand for something other than a regular file, for one
// another, or for an input; and the data file and list put in place as a pair.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/output_file.h"

class NamedOutput {
public:
    // `role` names the output in messages: "data", "list" or "image".
    NamedOutput(const char* role, const char* path) : role_(role), path_(path) {}

    // Creates the temporary file; reports a failure ("Open output ROLE file PATH error: ..." for the
    // data file and the list, "Cannot create ROLE file PATH: ..." otherwise) or a final name that
    // exists and is not a regular file (a device or a pipe is never replaced or written).
    bool create();
    // Reports and is true when the final name is that of `other`'s (before either exists, too).
    bool same_as(const NamedOutput& other) const;
    // Reports and is true when the final name is the file `input` (named `inputPath` as `what`).
    bool is_input(const struct stat& input, const char* what, const char* inputPath) const;

    OutputFile& file() { return file_; }
    const char* path() const { return path_; }
    // Reports "Cannot write ROLE file PATH: <reason>"; always false.
    bool write_failed(const char* reason) const;
    // Puts the output in place; reports a failure.
    bool commit();

private:
    friend bool commit_pair(NamedOutput& first, NamedOutput& second);

    // The path as messages show it.
    std::string shown() const;
    // "VERB ROLE file", the subject of a message about it.
    std::string subject(const char* verb) const;
    // Reports "Cannot create ROLE file PATH: not a regular file"; always false.
    bool not_regular() const;
    // Reports that the new file stays beside the old `list` ("Cannot put back ROLE file PATH as it
    // was: ..."), and where the old file is when `oldName` (in the same directory) is not empty.
    void report_not_put_back(const NamedOutput& list, const std::string& oldName) const;

    const char* role_;
    const char* path_;
    OutputFile file_;
};

// Commits `first`, then `second`, as one batch, so that whichever step fails the pair on disk is
// the old one or the new one: the first output's old file gets a second, hidden name in its
// directory (when it cannot, nothing is put in place); the data of both is flushed before either
// is renamed, and their directories after both are. When the second commit fails, the old file is
// renamed back (or the new one taken back when there was none); where even that fails, the message
// says which is new and where the old one is. The hidden name is removed at the end; when it
// cannot be, a warning names it. Every call goes through the directories the outputs were created
// in, opened once. Signals wait until the pair is settled. true when the new pair is in place.
bool commit_pair(NamedOutput& first, NamedOutput& second);
