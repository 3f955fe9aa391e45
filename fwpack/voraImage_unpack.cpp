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
//
// The archive is read once: the image check's checksum is computed over the very bytes the item
// files are written from, as they pass, and the files get their names only once it matches, so
// an archive rewritten while it is read gives a failed check and no file, never a mix of two
// images. What the unpack says of its items is held back until the check's verdict, which it
// follows as before. The old image.cfg goes before the first item file is replaced, the new one
// comes last: the directory never holds an image.cfg that names the files of another unpack.
#include "fwpack/voraImage_unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "base/crc32.h"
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

Failure item_read_failure(const char* text) { return fixed_failure(text_printf(kReadItemError, text)); }

bool item_read_failed(const char* text) {
    report(item_read_failure(text));
    return false;
}

const char* span_fault(const ItemTable& table, const _VoraFirmwareItem_s& e) {
    if (e.itemSize == 0) return nullptr;
    uint64_t end = 0;
    if (__builtin_add_overflow(e.dataOffset, e.itemSize, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
        return std::strerror(EOVERFLOW);
    }
    return end > table.file_size() ? "unexpected end of file" : nullptr;
}

namespace {

constexpr int kPartial = 1;  // an item's data was not written whole; the unpack goes on

enum List { kNormal = 0, kVerify = 1 };

// One item taken from the table, in the order they are taken. What the unpack says of it waits
// for the check's verdict; image.cfg is written from these once every item file is in place or
// has failed.
struct Taken {
    uint32_t entry;
    int list;
    std::vector<Failure> said;  // its refusal, when it is refused
    int code = 0;               // kPartial, or the result code that ends the unpack here
    bool line = false;          // the item gets a line in image.cfg
    uint32_t fileOf;            // the entry whose file holds its data: itself, or the one a backup shares
    int file = -1;              // its item file, when it has data of its own
};

// The file of an item with data of its own: created when the read reaches the item's data,
// written as it passes and left waiting, unnamed, for the check's verdict.
struct ItemFile {
    uint32_t entry;
    size_t taken;
    const char* readFault = nullptr;  // its data lies outside the file: nothing to write
    OutputFile out;
    uint64_t end = 0;     // of the data written
    int createError = 0;  // the create failed
    int writeError = 0;   // a write failed; the output is discarded
    bool toPark = false;  // past the files the run keeps open: parked once written
    bool writable() const { return createError == 0 && writeError == 0 && !readFault; }
};

struct Unpack {
    const char* archivePath = "";
    ImageFile image;  // its table read before anything else
    DataReader reader;
    const ItemTable& table() const { return image.table(); }
    OutputDir dir;
    std::unordered_set<std::string> names;  // item file names claimed so far
    std::vector<bool> written;              // by entry: its item file is in place, whole
    std::vector<Taken> taken;
    std::deque<ItemFile> files;
    std::vector<Span> spans;  // of the files' data, by file
    OutputBatch batch;
    std::vector<ItemFile*> waiting;  // in the batch, in its order
};

std::string shown_types(const _VoraFirmwareItem_s& e) {
    return shown(type_text(e.mainType)) + ", " + shown(type_text(e.subType));
}

// "cannot unpack item [MAIN, SUB] of image PATH: REASON".
Failure refusal(const Unpack& u, const _VoraFirmwareItem_s& e, const std::string& reason) {
    return failure("cannot unpack item [" + shown_types(e) + "] of image", u.archivePath, reason);
}

// The item taken last is refused: the refusal ends the unpack.
int refuse(Unpack* u, const _VoraFirmwareItem_s& e, const std::string& reason) {
    u->taken.back().said.push_back(refusal(*u, e, reason));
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
bool found_at(Unpack* u, uint32_t index) {
    const ItemTable& t = u->table();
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
int take_backup(Unpack* u, uint32_t index) {
    const _VoraFirmwareItem_s& e = u->table()[index];
    const uint32_t backupId = e.backupItemId;
    // An id past the table is the decoder's failure to read the entry, in its words.
    if (backupId >= u->table().size()) {
        u->taken.back().said.push_back(fixed_failure(
            text_printf(kItemIndexPastTable, backupId, u->table().size() - 1u) + kBackupHeadFailed, true));
        return kCodeBackupHeadFailed;
    }
    const std::string of = "backup of entry " + std::to_string(backupId);
    if (backupId >= index) return refuse(u, e, of + ", which is not an earlier entry");
    const _VoraFirmwareItem_s& shared = u->table()[backupId];
    if (is_verify_entry(shared)) {
        return refuse(u, e, of + " [VERIFY, " + shown(type_text(shared.subType)) + "], a digest record");
    }
    if (const char* fault = types_fault(shared)) return refuse(u, shared, fault);
    if (!found_at(u, backupId)) return -1;
    if (shared.isBackupItem == 1) return refuse(u, e, of + " [" + shown_types(shared) + "], itself a backup");
    u->taken.back().line = true;
    u->taken.back().fileOf = backupId;
    return 0;
}

// An item with data of its own: its file, to be written from the one read of the archive.
int take_data(Unpack* u, uint32_t index) {
    const _VoraFirmwareItem_s& e = u->table()[index];
    const std::string name = item_file_name(e);
    if (name == kCfgFileName) return refuse(u, e, "its file name image.cfg is the configuration file's");
    if (!u->names.insert(name).second)
        return refuse(u, e, "its file " + shown(name) + " is written by an earlier item too");
    u->taken.back().file = static_cast<int>(u->files.size());
    ItemFile& f = u->files.emplace_back();
    f.entry = index;
    f.taken = u->taken.size() - 1;
    // (Data outside the file is told once its file could be created, as a read would tell it.)
    f.readFault = span_fault(u->table(), e);
    const bool empty = e.itemSize == 0 || f.readFault;
    u->spans.push_back(empty ? Span{0, 0} : Span{e.dataOffset, e.dataOffset + e.itemSize});
    return 0;
}

// One item (not a VERIFY entry): 0, or the result code that ends the unpack.
int take_item(Unpack* u, uint32_t index, int list) {
    Taken& t = u->taken.emplace_back();
    t.entry = index;
    t.list = list;
    t.fileOf = index;
    const _VoraFirmwareItem_s& e = u->table()[index];
    int code = -1;
    if (const char* fault = types_fault(e)) {
        refuse(u, e, fault);
    } else if (found_at(u, index)) {
        code = e.isBackupItem == 1 ? take_backup(u, index) : take_data(u, index);
    }
    u->taken.back().code = code;
    return code;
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

// The items of the first list, then those of the other, taken up to the first refusal, which ends
// the unpack there.
void take_lists(Unpack* u, const Layout& layout) {
    for (const int list : {layout.first, 1 - layout.first}) {
        for (uint32_t i = 0; i < u->table().size(); ++i) {
            // Digest records are neither written out nor tested: packing again makes them anew.
            if (is_verify_entry(u->table()[i]) || list_of(u->table(), i) != list) continue;
            if (take_item(u, i, list) != 0) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The one read: item files written from the bytes the checksum is computed over.

// Hands each item its data as the read passes it. Items whose data lie apart are written one at a
// time. The first as many as the run keeps open wait with their files open; each after them is
// parked (its descriptor given up) once written, so that thousands of items need no more. Items
// whose data overlap are written together; beyond a few more than that many, each is opened for
// each piece.
class ItemSink final : public SpanSink {
public:
    explicit ItemSink(Unpack* u) : u_(u), openMost_(outputs_open_most()), flush_(u->dir) {}

    void begin(size_t i) override {
        ItemFile& f = u_->files[i];
        f.toPark = open_ >= openMost_;
        const std::string name = item_file_name(u_->table()[f.entry]);
        if (!(f.toPark ? f.out.create_to_park(u_->dir, name) : f.out.create(u_->dir, name))) {
            f.createError = errno;
            return;
        }
        if (f.readFault) {
            f.out.discard();
            return;
        }
        ++open_;
        if (open_ > openMost_ + kOverlapSpare) park(f);
    }

    void piece(size_t i, uint64_t at, const uint8_t* bytes, uint64_t n) override {
        ItemFile& f = u_->files[i];
        if (!bytes || !f.writable()) return;  // a hole stays a hole
        if (!with_file(f, [&] { return f.out.write_at(bytes, static_cast<size_t>(n), at); })) return;
        f.end = at + n;
        flush_.wrote(n);
    }

    void end(size_t i) override {
        ItemFile& f = u_->files[i];
        if (!f.writable()) return;
        const uint64_t size = u_->table()[f.entry].itemSize;
        // A final hole: the file is extended over it without writing it.
        if (f.end < size && !with_file(f, [&] { return f.out.resize(size); })) return;
        if (f.toPark && !f.out.parked()) park(f);
        flush_.wrote(FlushAhead::kFileBytes);
    }

private:
    static constexpr size_t kOverlapSpare = 8;

    // Runs `write` on the file, opened again for it when it is parked; false when it failed (the
    // output is then discarded).
    template <class Write>
    bool with_file(ItemFile& f, Write&& write) {
        const bool parked = f.out.parked();
        if ((parked && !f.out.unpark()) || !write() || (parked && !f.out.park())) {
            f.writeError = errno;
            f.out.discard();
            if (!parked) --open_;
            return false;
        }
        return true;
    }

    void park(ItemFile& f) {
        if (!f.out.park()) f.writeError = errno;  // (the output is discarded)
        --open_;
    }

    Unpack* u_;
    const size_t openMost_;
    size_t open_ = 0;   // item files with an open descriptor
    FlushAhead flush_;  // the data written, flushed while later items are read
};

// ---------------------------------------------------------------------------------------------
// Once the image is known to be sound.

// Ours names the file; the fixed line is the unpacker's own.
Failure write_failure(const OutputFile& out, int error) {
    Failure f = failure("cannot write item file", out.path(), std::strerror(error), error);
    f.fixed = text_printf(kImageWriteFailed, std::strerror(error));
    return f;
}

// What the read left of an item's file, told: 0 when it waits in the batch, kPartial when its
// data was not written whole, -1 when it could not be created (which ends the unpack).
int settle_file(Unpack* u, ItemFile& f) {
    if (f.createError != 0) {
        // Ours says why; the second line is the unpacker's own.
        Failure why = failure("cannot create item file", f.out.path(), std::strerror(f.createError), f.createError);
        why.fixed = text_printf(kOutFileCreateFailed, shown(f.out.path()).c_str());
        report(why);
        return -1;
    }
    if (f.readFault) {
        report(item_read_failure(f.readFault));
        return kPartial;
    }
    if (f.writeError != 0) {
        report(write_failure(f.out, f.writeError));
        return kPartial;
    }
    u->batch.add(f.out);
    u->waiting.push_back(&f);
    return 0;
}

// What the unpack says of each item taken, in order; their files wait in the batch. The items
// after one that ends the unpack were not taken: their files are dropped. 0, -1 when an item was
// not written whole, or the code that ended the unpack.
int tell_taken(Unpack* u) {
    int result = 0;
    for (size_t k = 0; k < u->taken.size(); ++k) {
        const Taken& t = u->taken[k];
        for (const Failure& f : t.said) report(f);
        const int code = t.file >= 0 ? settle_file(u, u->files[static_cast<size_t>(t.file)]) : t.code;
        if (code == kPartial) {
            result = -1;
        } else if (code != 0) {
            u->taken.resize(k + 1);
            return code;
        }
    }
    return result;
}

// The old image.cfg goes, and that is on disk, before any item file takes a name: whatever stops
// the unpack, the directory never holds an image.cfg that names files of another. false when it
// cannot be removed (reported); nothing is then replaced.
bool remove_old_config(const Unpack& u) {
    if (unlinkat(u.dir.fd(), kCfgFileName, 0) != 0) {
        if (errno == ENOENT) return true;
        report_failure("cannot remove configuration file", u.dir.prefix() + kCfgFileName, std::strerror(errno));
        return false;
    }
    if (fsync(u.dir.fd()) == 0) return true;
    report_failure("cannot flush out directory", u.dir.prefix().empty() ? "." : u.dir.prefix(), std::strerror(errno));
    return false;
}

// Puts the item files waiting in the batch in place; an item whose file did not get its name has
// no line in image.cfg. 0, kPartial when one failed (reported), or -1 when the old image.cfg
// could not be removed (nothing is put in place).
int commit_items(Unpack* u) {
    if (u->waiting.empty()) return 0;
    if (!remove_old_config(*u)) return -1;
    const std::vector<int> errors = u->batch.commit();
    int result = 0;
    for (size_t i = 0; i < errors.size(); ++i) {
        const ItemFile& f = *u->waiting[i];
        if (errors[i] != 0) {
            report(write_failure(f.out, errors[i]));
            result = kPartial;
            continue;
        }
        u->written[f.entry] = true;
        u->taken[f.taken].line = true;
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
    for (const Taken& t : u.taken) {
        if (t.list != layout.first && !secondHeader) {
            cfg.add("\r\n");
            cfg.add(t.list == kNormal ? kListNormalHeader : kListVerifyHeader);
            cfg.add("\r\n");
            secondHeader = true;
        }
        if (!t.line) continue;
        if (!u.written[t.fileOf]) {
            report(
                refusal(u, u.table()[t.entry],
                        "the file of entry " + std::to_string(t.fileOf) + ", whose data it shares, was not written"));
            lineLeftOut = true;
            continue;
        }
        cfg.add_line(u.table()[t.fileOf], u.table()[t.entry]);
    }
    return cfg.commit() && !lineLeftOut ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Before anything is written: what the table and the out directory allow. A fault found here is a
// Failure and the unpack's result code, told after the check's verdict.

struct Fault {
    Failure failure;
    int code = -1;
};

// Items whose data add up to more than the archive holds can only overlap: written out, a small
// archive could fill the disk.
// Bytes the item files would hold: every entry with data of its own but the digest records.
uint64_t bytes_to_write(const ItemTable& t) {
    uint64_t total = 0;
    for (const _VoraFirmwareItem_s& e : t.entries()) {
        if (is_verify_entry(e) || e.isBackupItem == 1) continue;
        if (__builtin_add_overflow(total, e.itemSize, &total)) return UINT64_MAX;
    }
    return total;
}

Failure overlap_fault(const Unpack& u) {
    const uint64_t bytes = bytes_to_write(u.table());
    if (bytes <= u.table().file_size()) return {};
    return failure("cannot unpack image", u.archivePath,
                   "its items would write " + std::to_string(bytes) + " bytes, more than its " +
                       std::to_string(u.table().file_size()) + " (their data overlap)");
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
Failure archive_fault(const Unpack& u) {
    std::unordered_set<std::string> present;
    const bool listed = names_present(u.dir, &present);
    Failure f;
    const auto is_the_archive = [&](const std::string& name) {
        if (listed && !present.count(name)) return false;
        const IsArchive found = is_archive(u.dir.fd(), name.c_str(), u.image.status());
        if (found == IsArchive::no) return false;
        f = failure(
            name == kCfgFileName ? "cannot create configuration file" : "cannot create item file",
            u.dir.prefix() + name,
            found == IsArchive::yes ? "the same file as image " + shown_path(u.archivePath) : std::strerror(errno));
        return true;
    };
    if (is_the_archive(kCfgFileName)) return f;
    for (const _VoraFirmwareItem_s& e : u.table().entries()) {
        if (is_verify_entry(e) || e.isBackupItem == 1 || file_name_fault(e)) continue;
        if (is_the_archive(item_file_name(e))) return f;
    }
    return f;
}

// The unpacker's own message for image.cfg that cannot be created, after ours, which names what
// failed: the out directory or the file.
Fault config_fault(const char* subject, const std::string& path) {
    const int error = errno;
    Failure f = failure(subject, path, std::strerror(error), error);
    f.fixed = text_printf(kConfigCreateFailed, std::strerror(error));
    return {f, kCodeConfigCreateFailed};
}

// The table read (only once the file is seen to hold it whole, so that a hostile itemCount ends
// here, in bounded time), the guards passed, the out directory opened and image.cfg's file
// created; or the fault.
Fault prepare(Unpack* u, const char* outDirectory, OutputFile* cfg) {
    if (Failure f = u->image.read_table()) return {f};
    u->written.assign(u->table().size(), false);
    if (Failure f = overlap_fault(*u)) return {f};
    if (!u->reader.ok())
        return {fixed_failure(text_printf(kAllocFailed, kAllocFailedSource, kAllocUnpackBuffer)),
                kCodeUnpackBufferFailed};
    if (!u->dir.open(outDirectory ? outDirectory : ""))
        return config_fault("cannot open out directory", outDirectory ? outDirectory : ".");
    if (Failure f = archive_fault(*u)) return {f};
    if (!cfg->create(u->dir, kCfgFileName, LinkPolicy::replace))
        return config_fault("cannot create configuration file", u->dir.prefix() + kCfgFileName);
    return {Failure{}, 0};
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
    const Failure opened = u.image.open(archivePath);
    if (opened) {
        report(image_open_failure(opened));
        check_with_verdict(nullptr);
        return -1;
    }
    OutputFile cfg;
    // A fault before the read: the image is checked on its own, and the fault told after the
    // verdict, as the check comes first.
    if (const Fault fault = prepare(&u, outDirectory, &cfg); fault.failure) {
        if (!check_with_verdict(&u.image) || !flush_stdout()) return -1;
        report(fault.failure);
        return fault.code;
    }
    const Layout layout = scan_layout(u.table());
    take_lists(&u, layout);
    u.reader.set_read_ahead(true);  // the archive is read beside the writes
    progress_start("unpacking", u.image.file_size());
    const ImageCheck check = [&] {
        ItemSink sink(&u);
        return read_sealed(u.reader, u.image, u.spans, sink);
    }();
    progress_finish();
    // Every line of the unpack on standard output is out once the check's are: one that cannot be
    // written fails the run before anything is put in place.
    if (!show_verdict(check) || !flush_stdout()) return -1;
    if (layout.interleaved) {
        report_failure("image", archivePath,
                       "its normal and verify items are interleaved; " + shown_path(u.dir.prefix() + kCfgFileName) +
                           " lists each list as one block");
    }
    int result = tell_taken(&u);
    const int committed = commit_items(&u);
    if (committed < 0) return -1;
    if (committed != 0 && result == 0) result = -1;
    int written = write_config(u, layout, &cfg);
    // Once, after the last name it received: what the unpack says it wrote survives a power loss.
    if (!u.batch.sync_directories()) {
        report_failure("cannot flush out directory", outDirectory ? outDirectory : ".", std::strerror(errno));
        written = -1;
    }
    return result != 0 ? result : written;
}
