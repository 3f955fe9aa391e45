// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Where fwverify puts the items of the image it checks: nowhere, the files of --out-dir (named as
// fwpack -d names them), or the one item of --item. Each item goes to a temporary file of the
// output module as it streams, is kept once it checked, and every file is committed only when the
// whole image is accepted; a refused image leaves nothing behind.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/output_file.h"
#include "fwverify/fwverify.h"

class ItemOutputs {
public:
    // Items to the existing directory `dir`. false (reported) when it cannot be opened.
    bool open_dir(const std::string& dir);
    // The item of the pair to `path` ("-": standard output, once accepted).
    void want_item(const std::string& mainType, const std::string& subType, const std::string& path);
    // After fwverify_begin: for --item, finds the entry (false, reported, when the manifest has none).
    bool prepare(const fwverify_ctx* ctx);

    fwverify_sink sink();
    // Once the image is accepted: every file renamed into place (or the item written to standard
    // output). false (reported) when one cannot be.
    bool commit();
    // Why the sink stopped the check, reported when it did (empty: it did not).
    bool failed() const { return failed_; }

private:
    struct Pending {
        uint32_t entry;
        std::unique_ptr<OutputFile> file;
    };

    static int on_begin(void* user, const fwverify_item* item);
    static int on_data(void* user, const fwverify_item* item, const unsigned char* bytes, size_t size);
    static int on_end(void* user, const fwverify_item* item);
    static int on_shared(void* user, const fwverify_item* item);
    static void on_discard(void* user, int status, const char* reason);

    int begin(const fwverify_item& item);
    int data(const unsigned char* bytes, size_t size);
    int end(const fwverify_item& item);
    int shared(const fwverify_item& item);
    int refuse(const fwverify_item& item, const std::string& reason);
    int write_failed();
    std::unique_ptr<OutputFile> create(const fwverify_item& item);

    enum class Mode { none, dir, item } mode_ = Mode::none;
    OutputDir dir_;
    OutputDir spool_;  // for an item to standard output
    std::string dirPath_;
    std::string wantMain_, wantSub_, itemPath_;
    uint32_t wantEntry_ = UINT32_MAX;  // the entry whose data --item writes
    std::unordered_set<std::string> names_;
    std::vector<Pending> done_;            // checked, waiting for the image's acceptance
    std::unique_ptr<OutputFile> current_;  // the item streaming now
    uint64_t written_ = 0;                 // of the current item, up to its last non-zero block
    bool failed_ = false;
};
