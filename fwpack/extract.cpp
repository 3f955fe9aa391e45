// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Extracting one item (-x): chosen by its type pair or its entry id, checked against its digest
// record (or, without one, the image's checksum) before any of it is handed out, and written to a
// file, safely, or to standard output.
//
// Standard output cannot take back what it was given, so there the item is read twice: once to
// check it, and only when it matches, again to write it out (hashed again, or for an item the
// checksum alone vouches for, checksummed again, so that a file changed between the two reads is
// still told). A file output is written from the bytes the check is computed over, in the same
// read, and renamed into place only when they match: the digest record's SHA-1 over the item, or
// the image's checksum over the whole file, read once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/fixed_texts.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/sha1.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "fwpack/commands.h"
#include "fwpack/voraImage_unpack.h"
#include "image/image_file.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

namespace {

// The digest record that vouches for the item.
struct Record {
    uint32_t entry = 0;
    char digits[kDigestRecordDigits + 1] = {};
    bool empty = false;  // 48 zero bytes: what the packer writes for an empty source
};

struct Extract {
    const char* path = "";  // of the image
    ImageFile image;
    DataReader reader;
    uint32_t index = 0;
    std::optional<Record> record;  // none: the image's checksum vouches for the item

    const ItemTable& table() const { return image.table(); }
    const _VoraFirmwareItem_s& item() const { return table()[index]; }
    // "entry N [MAIN, SUB]", for messages.
    std::string shown_item() const {
        return "entry " + std::to_string(index) + " [" + shown(type_text(item().mainType)) + ", " +
               shown(type_text(item().subType)) + "]";
    }
    // "entry N [MAIN, SUB] of image PATH: REASON", a fault of the item; always -1.
    int item_fault(const std::string& reason) const {
        report_failure(shown_item() + " of image", path, reason);
        return -1;
    }
    bool hashed() const { return record && !record->empty; }
};

// The header (magic checked) and the table, read once the file is seen to hold it.
bool open_table(Extract* x, const char* path) {
    x->path = path;
    Failure f = x->image.open(path);
    if (!f) f = x->image.read_table();
    report(f);
    return !f;
}

bool choose_item(Extract* x, const ItemChoice& choice) {
    if (choice.byId) {
        if (choice.id < x->table().size()) {
            x->index = choice.id;
            return true;
        }
        report_failure("image", x->path,
                       "no entry " + std::to_string(choice.id) + " (its table has " +
                           std::to_string(x->table().size()) + " entries)");
        return false;
    }
    const std::string missing = "no item [" + shown(choice.mainType) + ", " + shown(choice.subType) + "]";
    // The table's lookup compares over a field's width; a longer type is no item's.
    if (std::strlen(choice.mainType) > VORA_TYPE_LEN || std::strlen(choice.subType) > VORA_TYPE_LEN) {
        report_failure("image", x->path, missing + " (a type has at most 32 characters)");
        return false;
    }
    if (const std::optional<uint32_t> found = x->table().find(choice.mainType, choice.subType)) {
        x->index = *found;
        return true;
    }
    report_failure("image", x->path, missing);
    return false;
}

// The item's own record or, for a backup without one, the record of the entry whose data it
// shares, when the two entries cover the same bytes.
std::optional<uint32_t> record_entry(const ItemTable& t, uint32_t i) {
    if (const std::optional<uint32_t> own = record_after(t, i)) return own;
    const _VoraFirmwareItem_s& e = t[i];
    if (e.isBackupItem != 1 || e.backupItemId >= i) return std::nullopt;
    const _VoraFirmwareItem_s& shared = t[e.backupItemId];
    if (shared.dataOffset != e.dataOffset || shared.itemSize != e.itemSize) return std::nullopt;
    return record_after(t, e.backupItemId);
}

// Reads the record of entry `entry` into x->record; the reason when it cannot vouch for the item.
std::string read_record(Extract* x, uint32_t entry) {
    const StoredRecord stored = read_stored_record(x->table(), x->image.fd(), x->item(), x->table()[entry]);
    if (!stored.fault.empty()) return stored.fault;
    Record record;
    record.entry = entry;
    record.empty = stored.empty;
    std::memcpy(record.digits, stored.digits(), kDigestRecordDigits);
    x->record = record;
    return "";
}

// Decides what vouches for the item: false (reported) when it has a record that cannot.
bool find_record(Extract* x) {
    const std::optional<uint32_t> entry = record_entry(x->table(), x->index);
    if (!entry) return true;
    const std::string fault = read_record(x, *entry);
    if (fault.empty()) return true;
    x->item_fault(fault);
    return false;
}

// The check's verdict for an item without a digest record: the image's checksum matches.
bool seal_sound(const Extract& x, const ImageCheck& check) {
    if (check.sound()) return true;
    if (!check.mismatch()) {
        report(check.failure);
        return false;
    }
    x.item_fault(
        text_printf("the image checksum does not match (computed 0x%x, stored 0x%x)", check.computed, check.stored));
    return false;
}

// The checksum over the whole file, for an item without a digest record.
bool seal_matches(Extract* x) { return seal_sound(*x, x->image.check()); }

// The one read of the whole image that checks an item without a digest record: the item's
// bytes, as the checksum is computed over them, to write(offset in the item, bytes, length), which
// keeps its failure; the check's verdict (with the progress line), and the checksum of the item's
// bytes alone into `itemCrc` when given. An item whose data lies outside the file is reported.
template <class Write>
bool sealed_pass(Extract* x, const char* what, Write&& write, uint32_t* itemCrc = nullptr) {
    const _VoraFirmwareItem_s& e = x->item();
    // (Data outside the file is told after the check, as a read of the item after it would.)
    const char* fault = span_fault(x->table(), e);
    struct Sink final : SpanSink {
        Write& write;
        explicit Sink(Write& w) : write(w) {}
        void begin(size_t) override {}
        void piece(size_t, uint64_t at, const uint8_t* bytes, uint64_t n) override { write(at, bytes, n); }
        void end(size_t) override {}
    } sink(write);
    std::vector<uint32_t> crcs;
    const std::vector<Span> span{e.itemSize == 0 || fault ? Span{0, 0} : Span{e.dataOffset, e.dataOffset + e.itemSize}};
    progress_start(what, x->image.file_size());
    const ImageCheck check = read_sealed(x->reader, x->image, span, sink, itemCrc ? &crcs : nullptr);
    progress_finish();
    if (itemCrc && !crcs.empty()) *itemCrc = crcs.front();
    return seal_sound(*x, check) && (!fault || item_read_failed(fault));
}

// One read of the item: every byte to the digest, when the item has one, and to write / skip
// (data and holes, at their offsets in the item), which report their own failures.
template <class Write, class Skip>
bool item_pass(Extract* x, sha1_context* ctx, Write&& write, Skip&& skip) {
    if (ctx) sha1_starts(ctx);
    return read_item(
        x->reader, x->image.fd(), x->table(), x->item(),
        [&](uint64_t at, const uint8_t* data, size_t n) {
            if (ctx) sha1_update(ctx, data, static_cast<int32_t>(n));
            progress_add(n);
            return write(at, data, n);
        },
        [&](uint64_t at, uint64_t n) {
            if (ctx) sha1_update_zeros(ctx, n);
            progress_add(n);
            return skip(at, n);
        });
}

// Whether the digest the pass computed is the record's; `computed` gets its digits.
bool digest_matches(const Extract& x, sha1_context* ctx, char (&computed)[49]) {
    uint8_t digest[20];
    sha1_finish(ctx, digest);
    sha1_format_record(digest, computed);
    return std::memcmp(computed + kDigestRecordPrefixLength, x.record->digits, kDigestRecordDigits) == 0;
}

int digest_mismatch(const Extract& x, const char (&computed)[49]) {
    return x.item_fault(std::string("sha1 ") + (computed + kDigestRecordPrefixLength) + ", its digest record says " +
                        x.record->digits);
}

// Refuses an output that is the archive, or may be (its status cannot be taken: errno says why).
int refuse_archive(const Extract& x, const char* subject, const std::string& out, IsArchive found) {
    report_failure(subject, out,
                   found == IsArchive::yes ? "the same file as image " + shown_path(x.path) : std::strerror(errno));
    return -1;
}

// What the success line says vouched for the data.
const char* checked_by(const Extract& x) {
    if (!x.record) return "the image checksum matches";
    return x.record->empty ? "an empty item, as its digest record says" : "sha1 matches its digest record";
}

// To a file: `outPath`, or the name -d gives the item (which, being the image's, replaces a link
// that has it rather than writing through it).
int extract_to_file(Extract* x, const char* outPath) {
    const _VoraFirmwareItem_s& e = x->item();
    const char* fault = outPath ? nullptr : file_name_fault(e);
    if (fault) return x->item_fault(std::string("no usable file name (") + fault + "); name the output");
    const std::string name = outPath ? outPath : item_file_name(e);
    const IsArchive found = is_archive(AT_FDCWD, name.c_str(), x->image.status());
    if (found != IsArchive::no) return refuse_archive(*x, "cannot create output file", name, found);
    // A name the user gave is a regular file's or a new one: a device or a pipe is never replaced.
    if (outPath && output_names_special_file(name)) {
        report_failure("cannot create output file", name, errno ? std::strerror(errno) : "not a regular file");
        return -1;
    }
    OutputFile out;
    if (!out.create(name, outPath ? LinkPolicy::follow : LinkPolicy::replace)) {
        const int error = errno;
        // A damaged image is told first, as the check comes before the output.
        if (!x->record && !seal_matches(x)) return -1;
        report_failure("cannot create output file", name, std::strerror(error));
        return -1;
    }
    if (outPath && out.replaces_special_file()) {
        report_failure("cannot create output file", name, "not a regular file");
        return -1;
    }
    const auto write_failed = [&] {
        report_failure("cannot write output file", name, std::strerror(errno));
        return false;
    };
    sha1_context ctx;
    uint64_t end = 0;  // of the data written
    const auto write = [&](uint64_t at, const uint8_t* data, size_t n) {
        end = at + n;
        return out.write_at(data, n, at) || write_failed();
    };
    bool ok = false;
    if (x->record) {
        progress_start("extracting", e.itemSize);
        ok = item_pass(x, x->hashed() ? &ctx : nullptr, write, [](uint64_t, uint64_t) { return true; });
        progress_finish();
    } else {
        // Written from the very bytes the image's checksum is computed over, in the same read: the
        // output is put in place only when it matches.
        bool written = true;
        ok = sealed_pass(x, "extracting", [&](uint64_t at, const uint8_t* data, uint64_t n) {
            if (data && written) written = write(at, data, static_cast<size_t>(n));
        });
        ok = ok && written;
    }
    ok = ok && (end >= e.itemSize || out.resize(e.itemSize) || write_failed());
    char computed[49];
    if (ok && x->hashed() && !digest_matches(*x, &ctx, computed)) return digest_mismatch(*x, computed);
    // A failure discards the output: no file, or the earlier one as it was.
    if (!ok || !(out.commit() || write_failed())) return -1;
    say(text_printf("extracted %s, %" PRIu64 " bytes (%s), to %s\n", x->shown_item().c_str(), e.itemSize,
                    checked_by(*x), shown(out.path()).c_str()));
    return 0;
}

bool stdout_failed() {
    report_stdout_failure();
    return false;
}

bool write_zeros(uint64_t n) {
    static const uint8_t kZeros[64 << 10] = {};
    for (; n > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof kZeros));
        if (!write_full(STDOUT_FILENO, kZeros, k, -1)) return stdout_failed();
        n -= k;
    }
    return true;
}

// To standard output: checked first (nothing is written for damaged data), then written, holes as
// zeros.
int extract_to_stdout(Extract* x) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return refuse_archive(*x, "cannot write", "the standard output", IsArchive::cannot_tell);
    if (same_file(st, x->image.status()))
        return refuse_archive(*x, "cannot write", "the standard output", IsArchive::yes);
    sha1_context ctx;
    char computed[49];
    uint32_t checkedCrc = CRC_INIT, writtenCrc = CRC_INIT;  // of the item's bytes, without a record
    if (x->hashed()) {
        progress_start("verifying", x->item().itemSize);
        const auto none = [](auto...) { return true; };
        const bool read = item_pass(x, &ctx, none, none);
        progress_finish();
        if (!read) return -1;
        if (!digest_matches(*x, &ctx, computed)) return digest_mismatch(*x, computed);
    } else if (!x->record && !sealed_pass(
                                 x, "verifying", [](auto...) {}, &checkedCrc)) {
        return -1;
    }
    progress_start("extracting", x->item().itemSize);
    const bool written = item_pass(
        x, x->hashed() ? &ctx : nullptr,
        [&](uint64_t, const uint8_t* data, size_t n) {
            writtenCrc = crc32(writtenCrc, data, n);
            return write_full(STDOUT_FILENO, data, n, -1) || stdout_failed();
        },
        [&](uint64_t, uint64_t n) {
            writtenCrc = crc32_zeros(writtenCrc, n);
            return write_zeros(n);
        });
    progress_finish();
    if (!written) return -1;
    if (x->hashed() && !digest_matches(*x, &ctx, computed)) {
        return x->item_fault(std::string("changed while it was written out (sha1 ") +
                             (computed + kDigestRecordPrefixLength) + ", its digest record says " + x->record->digits +
                             "); the output is not the checked item");
    }
    if (!x->record && writtenCrc != checkedCrc) {
        return x->item_fault(
            "changed while it was written out (its bytes are not those the image checksum was "
            "computed over); the output is not the checked item");
    }
    return 0;
}

}  // namespace

int image_extract(const char* archivePath, const ItemChoice& choice, const char* outPath) {
    if (!archivePath || (!choice.byId && (!choice.mainType || !choice.subType))) {
        report(fixed_failure(kNullArgument));
        return -1;
    }
    Extract x;
    if (!open_table(&x, archivePath) || !choose_item(&x, choice) || !find_record(&x)) return -1;
    if (!x.reader.ok()) {
        report_failure("cannot read image", archivePath, "not enough memory");
        return -1;
    }
    x.reader.set_read_ahead(true);  // a large item is read beside its write
    if (outPath && std::strcmp(outPath, "-") == 0) return extract_to_stdout(&x);
    return extract_to_file(&x, outPath);
}
