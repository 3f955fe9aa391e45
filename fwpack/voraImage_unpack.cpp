// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Image unpacker (-d): writes every stored item of a sound image to a file of its own and an
// image.cfg that packs those files back into the same image.
//
// The item table is untrusted: its types become file names and configuration lines, so every
// name is checked before anything is created for it, and a configuration line is written only
// when it reads back as the same item, in the same list, sharing the same data. Every output is
// written beside its final name and renamed into place only when whole; nothing at all is written
// when an output would take the archive's place, or when the items would hold more bytes than the
// archive (data that only overlapping items can explain).
#include "fwpack/voraImage_unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/data_reader.h"
#include "base/fixed_texts.h"
#include "base/item_name.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/unique_fd.h"
#include "fwpack/check.h"
#include "fwpack/commands.h"
#include "image/image_file.h"
#include "image/voraImage.h"
#include "image/voraImage_cfg.h"
#include "image/voraImage_table.h"

// ---------------------------------------------------------------------------------------------
// Shared with the extractor.

std::string item_file_name(const _VoraFirmwareItem_s& e) {
    return item_file_name(type_text(e.mainType), type_text(e.subType));
}

const char* file_name_fault(const _VoraFirmwareItem_s& e) {
    return item_name_fault(type_text(e.mainType), type_text(e.subType));
}

namespace {

// A status that could not be taken: nothing there (or a link that leads nowhere), or no answer.
IsArchive no_status() { return errno == ENOENT || errno == ENOTDIR ? IsArchive::no : IsArchive::cannot_tell; }

}  // namespace

IsArchive is_archive(int dirFd, const char* name, const struct stat& archive) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return no_status();
    if (same_file(st, archive)) return IsArchive::yes;
    if (!S_ISLNK(st.st_mode)) return IsArchive::no;
    if (fstatat(dirFd, name, &st, 0) != 0) return no_status();
    return same_file(st, archive) ? IsArchive::yes : IsArchive::no;
}

bool item_read_failed(const char* text) {
    report(fixed_failure(text_printf(kReadItemError, text)));
    return false;
}

namespace {

constexpr int kPartial = 1;  // an item's data was not written whole; the unpack goes on

enum List { kNormal = 0, kVerify = 1 };

// What became of one item taken from the table, in the order they were taken; image.cfg is
// written from these once every item file is in place or has failed.
struct Outcome {
    uint32_t entry;
    int list;
    bool line;        // the item gets a line in image.cfg
    uint32_t fileOf;  // the entry whose file holds its data: itself, or the one a backup shares
};

struct Unpack {
    const char* archivePath = "";
    ImageFile image;  // its table read once the check has passed
    DataReader reader;
    const ItemTable& table() const { return image.table(); }
    OutputDir dir;
    std::unordered_set<std::string> names;  // item file names claimed so far
    std::vector<bool> written;              // by entry: its item file is in place, whole
    std::vector<Outcome> outcomes;
    // Item files written whole, put in place together (flushed first) in rounds: the one being
    // committed in the background and the one being written; each file with its entry and outcome.
    struct Round {
        std::deque<OutputFile> files;
        std::vector<std::pair<uint32_t, size_t>> of;
    };
    OutputBatch batch;
    Round committing, writing;
};

std::string shown_types(const _VoraFirmwareItem_s& e) {
    return shown(type_text(e.mainType)) + ", " + shown(type_text(e.subType));
}

// "cannot unpack item [MAIN, SUB] of image PATH: REASON".
int refuse(const Unpack& u, const _VoraFirmwareItem_s& e, const std::string& reason) {
    report_failure("cannot unpack item [" + shown_types(e) + "] of image", u.archivePath, reason);
    return -1;
}

// Why the types cannot be an image.cfg line that the parser reads back as the same pair and file,
// or null. The parser finds each list header by its first occurrence anywhere in the text and each
// key by its first occurrence on the line, so neither may appear inside a value.
const char* cfg_fault(const _VoraFirmwareItem_s& e) {
    for (std::string_view type : {type_text(e.mainType), type_text(e.subType)}) {
        if (type.find('"') != type.npos) return "a double quote in the file name";
        if (type.find(kListNormalHeader) != type.npos || type.find(kListVerifyHeader) != type.npos) {
            return "a list header of image.cfg in a type";
        }
        if (type.find(kMainTypeKey) != type.npos || type.find(kSubTypeKey) != type.npos) {
            return "a key of image.cfg in a type";
        }
    }
    return nullptr;
}

const char* types_fault(const _VoraFirmwareItem_s& e) {
    const char* fault = file_name_fault(e);
    return fault ? fault : cfg_fault(e);
}

// The list of the item at `index`, told from the table itself: the packer follows every item of
// the verify list by its VERIFY entry (same subType).
int list_of(const ItemTable& t, uint32_t index) {
    if (index + 1 >= t.size()) return kNormal;
    const _VoraFirmwareItem_s& next = t[index + 1];
    return is_verify_entry(next) && type_text(next.subType) == type_text(t[index].subType) ? kVerify : kNormal;
}

// The entry found by its pair must be the entry at `index`, numbered so: otherwise the table
// repeats the pair (the configuration could not name both) or misnumbers its entries (backup
// references would point elsewhere).
bool found_at(const Unpack& u, uint32_t index) {
    const ItemTable& t = u.table();
    const _VoraFirmwareItem_s& e = t[index];
    const uint32_t found = *t.find(type_text(e.mainType), type_text(e.subType));
    if (found == index && e.itemId == index) return true;
    char reason[96];
    std::snprintf(reason, sizeof reason,
                  "its pair opens itemId %" PRIu32 ", not entry %" PRIu32 " (repeated pair or misnumbered table)",
                  t[found].itemId, index);
    refuse(u, e, reason);
    return false;
}

// A backup item: no data of its own; its line names the file of the earlier entry it shares.
int unpack_backup(Unpack* u, uint32_t index) {
    const _VoraFirmwareItem_s& e = u->table()[index];
    const uint32_t backupId = e.backupItemId;
    // An id past the table is the decoder's failure to read the entry, in its words.
    if (backupId >= u->table().size()) {
        report(fixed_failure(text_printf(kItemIndexPastTable, backupId, u->table().size() - 1u) + kBackupHeadFailed,
                             true));
        return kCodeBackupHeadFailed;
    }
    const std::string of = "backup of entry " + std::to_string(backupId);
    if (backupId >= index) return refuse(*u, e, of + ", which is not an earlier entry");
    const _VoraFirmwareItem_s& shared = u->table()[backupId];
    if (is_verify_entry(shared)) {
        return refuse(*u, e, of + " [VERIFY, " + shown(type_text(shared.subType)) + "], a digest record");
    }
    if (const char* fault = types_fault(shared)) return refuse(*u, shared, fault);
    if (!found_at(*u, backupId)) return -1;
    if (shared.isBackupItem == 1) return refuse(*u, e, of + " [" + shown_types(shared) + "], itself a backup");
    u->outcomes.back().line = true;
    u->outcomes.back().fileOf = backupId;
    return 0;
}

// Ours names the file; the fixed line is the unpacker's own.
bool write_failed(const OutputFile& out) {
    const int error = errno;
    Failure f = failure("cannot write item file", out.path(), std::strerror(error), error);
    f.fixed = text_printf(kImageWriteFailed, std::strerror(error));
    report(f);
    return false;
}

// The item's data into `out`, its holes left as holes; false when it was not written whole
// (reported).
bool copy_item(Unpack* u, const _VoraFirmwareItem_s& e, OutputFile* out) {
    uint64_t end = 0;  // of the data written, within the item
    const bool read = read_item(
        u->reader, u->image.fd(), u->table(), e,
        [&](uint64_t at, const uint8_t* data, size_t n) {
            progress_add(n);
            end = at + n;
            return out->write_at(data, n, at) || write_failed(*out);
        },
        [&](uint64_t, uint64_t n) {
            progress_add(n);
            return true;
        });
    // A final hole: the file is extended over it without writing it.
    return read && (end >= e.itemSize || out->resize(e.itemSize) || write_failed(*out));
}

// What became of the round committed: an item whose file did not get its name has no line in
// image.cfg. 0, or kPartial when one failed (reported).
int settle(Unpack* u, Unpack::Round* round, const std::vector<int>& errors) {
    int result = 0;
    for (size_t i = 0; i < errors.size(); ++i) {
        const auto [entry, outcome] = round->of[i];
        if (errors[i] != 0) {
            errno = errors[i];
            result = write_failed(round->files[i]) ? 0 : kPartial;
            continue;
        }
        u->written[entry] = true;
        u->outcomes[outcome].line = true;
    }
    round->files.clear();
    round->of.clear();
    return result;
}

// A full round of item files is committed in the background while the next is written. 0, or
// kPartial when an item of the round before failed.
int commit_round(Unpack* u) {
    const int result = settle(u, &u->committing, u->batch.finish_round());
    std::swap(u->committing, u->writing);
    u->batch.commit_in_background();
    return result;
}

// Puts every item file written in place. 0, or kPartial when one failed (reported).
int commit_items(Unpack* u) {
    const int before = settle(u, &u->committing, u->batch.finish_round());
    const int last = settle(u, &u->writing, u->batch.commit());
    return before != 0 ? before : last;
}

// An item with data of its own: its file, in place only when whole.
int unpack_data(Unpack* u, uint32_t index) {
    const _VoraFirmwareItem_s& e = u->table()[index];
    const std::string name = item_file_name(e);
    if (name == kCfgFileName) return refuse(*u, e, "its file name image.cfg is the configuration file's");
    if (!u->names.insert(name).second)
        return refuse(*u, e, "its file " + shown(name) + " is written by an earlier item too");
    Unpack::Round& round = u->writing;
    OutputFile& out = round.files.emplace_back();
    if (!out.create(u->dir, name, LinkPolicy::replace)) {
        // Ours says why; the second line is the unpacker's own.
        Failure f = failure("cannot create item file", out.path(), std::strerror(errno), errno);
        f.fixed = text_printf(kOutFileCreateFailed, shown(out.path()).c_str());
        report(f);
        round.files.pop_back();
        return -1;
    }
    if (!copy_item(u, e, &out)) {
        round.files.pop_back();
        return kPartial;
    }
    u->batch.add(out);
    round.of.emplace_back(index, u->outcomes.size() - 1);
    return u->batch.full() ? commit_round(u) : 0;
}

// One item (not a VERIFY entry): 0, kPartial, or the result code that ends the unpack.
int unpack_item(Unpack* u, uint32_t index, int list) {
    u->outcomes.push_back({index, list, false, index});
    const _VoraFirmwareItem_s& e = u->table()[index];
    if (const char* fault = types_fault(e)) return refuse(*u, e, fault);
    if (!found_at(*u, index)) return -1;
    return e.isBackupItem == 1 ? unpack_backup(u, index) : unpack_data(u, index);
}

// How the two lists lie in the table. The packer writes them as two blocks, normal first, or
// verify first when the configuration had the verify header above the normal one.
struct Layout {
    int first = kNormal;       // the list of the first block
    bool interleaved = false;  // more than two blocks: the configuration can only group them
};

Layout scan_layout(const ItemTable& t) {
    int first = -1, previous = -1, changes = 0;
    bool hasNormal = false;
    for (uint32_t i = 0; i < t.size(); ++i) {
        if (is_verify_entry(t[i])) continue;
        const int list = list_of(t, i);
        if (first < 0) first = list;
        if (previous >= 0 && list != previous) ++changes;
        previous = list;
        hasNormal = hasNormal || list == kNormal;
    }
    return {first == kVerify && hasNormal ? kVerify : kNormal, changes > 1};
}

// The items of the first list, then those of the other. A failure that ends the loop leaves the
// items taken before it.
int unpack_lists(Unpack* u, const Layout& layout) {
    int result = 0;
    for (const int list : {layout.first, 1 - layout.first}) {
        for (uint32_t i = 0; i < u->table().size(); ++i) {
            // Digest records are neither written out nor tested: packing again makes them anew.
            if (is_verify_entry(u->table()[i]) || list_of(u->table(), i) != list) continue;
            const int rc = unpack_item(u, i, list);
            if (rc == kPartial) {
                result = -1;
            } else if (rc != 0) {
                return rc;
            }
        }
    }
    return result;
}

// image.cfg's text, handed to its output file in pieces of about 64 KiB; the first failed write is
// reported and ends the writing.
class CfgText {
public:
    CfgText(OutputFile* out, OutputBatch* batch) : out_(out), batch_(batch) {}

    void add(const char* text) {
        text_ += text;
        if (text_.size() >= kPiece) flush();
    }
    void add_line(const _VoraFirmwareItem_s& fileOf, const _VoraFirmwareItem_s& own) {
        const std::string fileSub(type_text(fileOf.subType)), fileMain(type_text(fileOf.mainType));
        const std::string main(type_text(own.mainType)), sub(type_text(own.subType));
        char line[4 * VORA_TYPE_LEN + sizeof IMG_CFG_LINE];
        std::snprintf(line, sizeof line, IMG_CFG_LINE, fileSub.c_str(), fileMain.c_str(), main.c_str(), sub.c_str());
        add(line);
    }
    // Writes what is left and puts the file in place, after the item files it lists.
    bool commit() {
        flush();
        if (!ok_) return false;
        batch_->add(*out_);
        errno = batch_->commit().front();
        if (errno != 0) ok_ = failed();
        return ok_;
    }

private:
    static constexpr size_t kPiece = 64 << 10;

    void flush() {
        if (ok_ && !out_->write(text_.data(), text_.size())) ok_ = failed();
        text_.clear();
    }
    bool failed() const {
        report_failure("cannot write configuration file", out_->path(), std::strerror(errno));
        return false;
    }

    OutputFile* out_;
    OutputBatch* batch_;
    std::string text_;
    bool ok_ = true;
};

// image.cfg: the header of the first list and the lines of its items, then a blank line and the
// other header, written once an item of the other list was taken (a list without items gets
// none). An item has its line when the file that holds its data is in place: its own, or for a
// backup the one it shares. 0, or -1 when a line had to be left out or the file was not written.
int write_config(Unpack& u, const Layout& layout, OutputFile* out) {
    CfgText cfg(out, &u.batch);
    cfg.add(layout.first == kNormal ? kListNormalHeader : kListVerifyHeader);
    cfg.add("\r\n");
    bool secondHeader = false, lineLeftOut = false;
    for (const Outcome& o : u.outcomes) {
        if (o.list != layout.first && !secondHeader) {
            cfg.add("\r\n");
            cfg.add(o.list == kNormal ? kListNormalHeader : kListVerifyHeader);
            cfg.add("\r\n");
            secondHeader = true;
        }
        if (!o.line) continue;
        if (!u.written[o.fileOf]) {
            refuse(u, u.table()[o.entry],
                   "the file of entry " + std::to_string(o.fileOf) + ", whose data it shares, was not written");
            lineLeftOut = true;
            continue;
        }
        cfg.add_line(u.table()[o.fileOf], u.table()[o.entry]);
    }
    return cfg.commit() && !lineLeftOut ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Before anything is written.

bool open_checked(Unpack* u, const char* archivePath) {
    const Failure opened = u->image.open(archivePath);
    report(image_open_failure(opened));
    // Every line of the unpack on standard output is out once the check's are: one that cannot be
    // written fails the run before anything is.
    return check_with_verdict(opened ? nullptr : &u->image) && flush_stdout();
}

// The table (whose header the check has read), read only once the file is seen to hold it whole,
// so that a hostile itemCount ends here, in bounded time, before anything is created.
bool load_table(Unpack* u) {
    if (Failure f = u->image.read_table()) {
        report(f);
        return false;
    }
    u->written.assign(u->table().size(), false);
    return true;
}

// Bytes the item files would hold: every entry with data of its own but the digest records.
uint64_t bytes_to_write(const ItemTable& t) {
    uint64_t total = 0;
    for (const _VoraFirmwareItem_s& e : t.entries()) {
        if (is_verify_entry(e) || e.isBackupItem == 1) continue;
        if (__builtin_add_overflow(total, e.itemSize, &total)) return UINT64_MAX;
    }
    return total;
}

// Items whose data add up to more than the archive holds can only overlap: written out, a small
// archive could fill the disk.
bool within_archive(const Unpack& u, uint64_t bytes) {
    if (bytes <= u.table().file_size()) return true;
    report_failure("cannot unpack image", u.archivePath,
                   "its items would write " + std::to_string(bytes) + " bytes, more than its " +
                       std::to_string(u.table().file_size()) + " (their data overlap)");
    return false;
}

// The names in the out directory, read once: only an output whose name is there can be the archive.
// false when they cannot be read whole.
bool names_present(const OutputDir& dir, std::unordered_set<std::string>* names) {
    struct Closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    UniqueFd fd(openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, Closer> d(fd ? fdopendir(fd.get()) : nullptr);
    if (!d) return false;
    fd.release();  // the stream has it
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d.get());
        if (!e) return errno == 0;
        names->insert(e->d_name);
    }
}

// An output named like the archive (through a hard link or a symbolic link too) would take the
// archive's place while it is read. Without the names of the directory, every output's name is
// looked at; a name whose status cannot be taken refuses the unpack, as it might be the archive.
bool outputs_spare_archive(const Unpack& u) {
    std::unordered_set<std::string> present;
    const bool listed = names_present(u.dir, &present);
    const auto is_the_archive = [&](const std::string& name) {
        if (listed && !present.count(name)) return false;
        const IsArchive found = is_archive(u.dir.fd(), name.c_str(), u.image.status());
        if (found == IsArchive::no) return false;
        report_failure(
            name == kCfgFileName ? "cannot create configuration file" : "cannot create item file",
            u.dir.prefix() + name,
            found == IsArchive::yes ? "the same file as image " + shown_path(u.archivePath) : std::strerror(errno));
        return true;
    };
    if (is_the_archive(kCfgFileName)) return false;
    for (const _VoraFirmwareItem_s& e : u.table().entries()) {
        if (is_verify_entry(e) || e.isBackupItem == 1 || file_name_fault(e)) continue;
        if (is_the_archive(item_file_name(e))) return false;
    }
    return true;
}

// The unpacker's own message for image.cfg that cannot be created, after ours, which names what
// failed: the out directory or the file.
int config_failed(const char* subject, const std::string& path) {
    const int error = errno;
    Failure f = failure(subject, path, std::strerror(error), error);
    f.fixed = text_printf(kConfigCreateFailed, std::strerror(error));
    report(f);
    return kCodeConfigCreateFailed;
}

}  // namespace

int image_unpack(const char* archivePath, const char* outDirectory) {
    if (!archivePath) {
        report(fixed_failure(kNullArgument));
        return -1;
    }
    if (outDirectory && !*outDirectory) {
        // An empty name would make the prefix "/" and put the files in the root directory; as a
        // path it names nothing.
        report_failure("cannot open out directory", outDirectory, std::strerror(ENOENT));
        return -1;
    }
    Unpack u;
    u.archivePath = archivePath;
    if (!open_checked(&u, archivePath) || !load_table(&u)) return -1;
    const Layout layout = scan_layout(u.table());
    const uint64_t bytes = bytes_to_write(u.table());
    if (!within_archive(u, bytes)) return -1;
    if (!u.reader.ok()) {
        report(fixed_failure(text_printf(kAllocFailed, kAllocFailedSource, kAllocUnpackBuffer)));
        return kCodeUnpackBufferFailed;
    }
    u.reader.set_read_ahead(true);  // a large item is read beside its write
    if (!u.dir.open(outDirectory ? outDirectory : ""))
        return config_failed("cannot open out directory", outDirectory ? outDirectory : ".");
    if (!outputs_spare_archive(u)) return -1;
    OutputFile cfg;
    if (!cfg.create(u.dir, kCfgFileName, LinkPolicy::replace)) {
        return config_failed("cannot create configuration file", u.dir.prefix() + kCfgFileName);
    }
    if (layout.interleaved) {
        report_failure("image", archivePath,
                       "its normal and verify items are interleaved; " + shown_path(u.dir.prefix() + kCfgFileName) +
                           " lists each list as one block");
    }
    progress_start("unpacking", bytes);
    int result = unpack_lists(&u, layout);
    // The item files written before a failure that ended the loop are put in place all the same.
    if (commit_items(&u) != 0 && result == 0) result = -1;
    progress_finish();
    int written = write_config(u, layout, &cfg);
    // Once, after the last name it received: what the unpack says it wrote survives a power loss.
    if (!u.batch.sync_directories()) {
        report_failure("cannot flush out directory", outDirectory ? outDirectory : ".", std::strerror(errno));
        written = -1;
    }
    return result != 0 ? result : written;
}
