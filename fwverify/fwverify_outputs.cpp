// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwverify's item files: one temporary file per item while it streams, kept once its hash
// matched, renamed into place only when the image is accepted.
#include "fwverify/fwverify_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/item_name.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

constexpr size_t kBlock = 4096;

std::string_view main_of(const fwverify_item& item) { return {item.main_type, item.main_len}; }
std::string_view sub_of(const fwverify_item& item) { return {item.sub_type, item.sub_len}; }
std::string types_of(const fwverify_item& item) { return shown(main_of(item)) + ", " + shown(sub_of(item)); }

bool all_zero(const unsigned char* p, size_t n) { return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

}  // namespace

bool ItemOutputs::open_dir(const std::string& dir) {
    mode_ = Mode::dir;
    dirPath_ = dir;
    if (!dir.empty() && dir_.open(dir)) return true;
    report_failure("cannot open out directory", dir, std::strerror(dir.empty() ? ENOENT : errno));
    return false;
}

void ItemOutputs::want_item(const std::string& mainType, const std::string& subType, const std::string& path) {
    mode_ = Mode::item;
    wantMain_ = mainType;
    wantSub_ = subType;
    itemPath_ = path;
}

bool ItemOutputs::prepare(const fwverify_ctx* ctx) {
    if (mode_ != Mode::item) return true;
    fwverify_item item;
    if (fwverify_find_item(ctx, wantMain_.data(), wantMain_.size(), wantSub_.data(), wantSub_.size(), &item)) {
        wantEntry_ = item.data_of;
        return true;
    }
    report_failure("cannot extract item [" + shown(wantMain_) + ", " + shown(wantSub_) + "] of image", "-",
                   "the signed manifest has no such item");
    return false;
}

fwverify_sink ItemOutputs::sink() {
    fwverify_sink s{};
    if (mode_ == Mode::none) return s;
    s.begin = on_begin;
    s.data = on_data;
    s.end = on_end;
    s.shared = on_shared;
    s.discard = on_discard;
    return s;
}

int ItemOutputs::on_begin(void* user, const fwverify_item* item) {
    return static_cast<ItemOutputs*>(user)->begin(*item);
}
int ItemOutputs::on_data(void* user, const fwverify_item*, const unsigned char* bytes, size_t size) {
    return static_cast<ItemOutputs*>(user)->data(bytes, size);
}
int ItemOutputs::on_end(void* user, const fwverify_item* item) { return static_cast<ItemOutputs*>(user)->end(*item); }
int ItemOutputs::on_shared(void* user, const fwverify_item* item) {
    return static_cast<ItemOutputs*>(user)->shared(*item);
}
void ItemOutputs::on_discard(void* user, int, const char*) {
    ItemOutputs* self = static_cast<ItemOutputs*>(user);
    self->current_.reset();  // the output module removes the temporary files
    self->done_.clear();
}

int ItemOutputs::refuse(const fwverify_item& item, const std::string& reason) {
    report_failure("cannot unpack item [" + types_of(item) + "] of image", "-", reason);
    failed_ = true;
    return 1;
}

int ItemOutputs::write_failed() {
    report_failure("cannot write item file", current_ ? current_->path() : itemPath_, std::strerror(errno));
    failed_ = true;
    return 1;
}

std::unique_ptr<OutputFile> ItemOutputs::create(const fwverify_item& item) {
    auto out = std::make_unique<OutputFile>();
    bool made = false;
    std::string path;
    if (mode_ == Mode::dir) {
        const std::string name = item_file_name(main_of(item), sub_of(item));
        path = dir_.prefix() + name;
        made = out->create(dir_, name, LinkPolicy::replace);
    } else if (itemPath_ == "-") {
        // Standard output cannot take bytes back: the item waits in an unnamed file until then.
        const char* tmp = std::getenv("TMPDIR");
        path = tmp && *tmp ? tmp : "/tmp";
        made = (spool_.fd() >= 0 || spool_.open(path)) && out->create(spool_, ".fwverify-item", LinkPolicy::replace);
    } else {
        path = itemPath_;
        made = out->create(itemPath_, LinkPolicy::follow);
    }
    if (made) return out;
    report_failure("cannot create item file", path, std::strerror(errno));
    failed_ = true;
    return nullptr;
}

int ItemOutputs::begin(const fwverify_item& item) {
    written_ = 0;
    if (mode_ == Mode::item) {
        if (item.entry != wantEntry_) return 0;
    } else {
        // As fwpack -d: digest records and backup entries get no file; every name is checked.
        if (item.digest_record || item.shares >= 0) return 0;
        if (const char* fault = item_name_fault(main_of(item), sub_of(item))) return refuse(item, fault);
        const std::string name = item_file_name(main_of(item), sub_of(item));
        if (name == "image.cfg") return refuse(item, "its file name image.cfg is the configuration file's");
        if (!names_.insert(name).second) {
            return refuse(item, "its file " + shown(name) + " is written by an earlier item too");
        }
    }
    current_ = create(item);
    return current_ ? 0 : 1;
}

int ItemOutputs::data(const unsigned char* bytes, size_t size) {
    if (!current_) return 0;
    // Blocks of zeros stay holes, as fwpack -d leaves them.
    uint64_t at = written_;
    while (size > 0) {
        const size_t n = std::min<size_t>(size, kBlock - at % kBlock);
        if (!all_zero(bytes, n) && !current_->write_at(bytes, n, at)) return write_failed();
        at += n;
        bytes += n;
        size -= n;
    }
    written_ = at;
    return 0;
}

int ItemOutputs::end(const fwverify_item& item) {
    if (!current_) return 0;
    if (!current_->resize(item.size)) return write_failed();
    done_.push_back({item.entry, std::move(current_)});
    return 0;
}

int ItemOutputs::shared(const fwverify_item& item) {
    // --item wrote the data under the first entry that has it; -d gives a backup entry no file.
    if (mode_ != Mode::dir || item.digest_record || item.shares >= 0) return 0;
    return refuse(item, "it repeats the data of entry " + std::to_string(item.data_of) + " without being its backup");
}

bool ItemOutputs::commit() {
    OutputBatch batch;
    for (Pending& p : done_) {
        if (mode_ == Mode::item && itemPath_ == "-") {
            // The spool is open for writing only: read it again through its descriptor's name.
            const UniqueFd spool(open(("/proc/self/fd/" + std::to_string(p.file->fd())).c_str(), O_RDONLY | O_CLOEXEC));
            std::vector<char> buffer(1 << 16);
            uint64_t at = 0;
            for (ssize_t n; (n = pread(spool.get(), buffer.data(), buffer.size(), static_cast<off_t>(at))) != 0;) {
                if (n < 0 || std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
                    report_stdout_failure();
                    return false;
                }
                at += static_cast<uint64_t>(n);
            }
            if (std::fflush(stdout) != 0) {
                report_stdout_failure();
                return false;
            }
            continue;
        }
        batch.add(*p.file);
    }
    // The files are put in place together: flushed first, then each given its name, then their
    // directory flushed once. The first that fails stops the rest.
    const std::vector<int> errors = batch.commit(true);
    for (size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] == 0) continue;
        report_failure("cannot write item file", done_[i].file->path(), std::strerror(errors[i]));
        return false;
    }
    if (!batch.sync_directories()) {
        // (The files have their names, but a power loss may take them back.)
        if (mode_ == Mode::dir) {
            report_failure("cannot flush out directory", dirPath_, std::strerror(errno));
        } else {
            report_failure("cannot write item file", itemPath_, std::strerror(errno));
        }
        return false;
    }
    done_.clear();
    return true;
}
