// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The -l and -v commands: list the item table of an image without extracting anything, and verify
// an image before it is flashed (its checksum, then every digest record against its item's data,
// and with trusted keys its signatures).
//
// The table is untrusted: it is read only after the file has been seen to hold all of it; types may
// hold any bytes and are escaped before they reach a terminal or a JSON document; data ranges are
// checked against the file's length before anything is read from them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/fixed_texts.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/sha1.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/work_pool.h"
#include "fwpack/check.h"
#include "fwpack/commands.h"
#include "fwpack/delta.h"
#include "fwpack/signing.h"
#include "image/image_file.h"
#include "image/manifest.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The listing.

size_t digits(uint64_t v) {
    size_t n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

// Column widths of the text listing: the widest cell or the heading.
struct Widths {
    size_t id = 2, main = 9, sub = 8, offset = 6, size = 4, shares = 6;
};

Widths measure(const ItemTable& t) {
    Widths w;
    for (const _VoraFirmwareItem_s& e : t.entries()) {
        w.id = std::max(w.id, digits(e.itemId));
        w.main = std::max(w.main, shown_text(type_text(e.mainType)).width);
        w.sub = std::max(w.sub, shown_text(type_text(e.subType)).width);
        w.offset = std::max(w.offset, digits(e.dataOffset));
        w.size = std::max(w.size, digits(e.itemSize));
        if (e.isBackupItem) w.shares = std::max(w.shares, digits(e.backupItemId));
    }
    return w;
}

void print_padded(const ShownText& s, size_t width) {
    std::fputs(s.text.c_str(), stdout);
    for (size_t k = s.width; k < width; ++k) std::fputc(' ', stdout);
}

void print_text_row(const Widths& w, const _VoraFirmwareItem_s& e) {
    char shares[8] = "-";
    if (e.isBackupItem) std::snprintf(shares, sizeof shares, "%u", static_cast<unsigned>(e.backupItemId));
    std::printf("%*" PRIu32 "  ", static_cast<int>(w.id), e.itemId);
    print_padded(shown_text(type_text(e.mainType)), w.main);
    std::fputs("  ", stdout);
    print_padded(shown_text(type_text(e.subType)), w.sub);
    std::printf("  %*" PRIu64 "  %*" PRIu64 "  %-6s  %*s  %s\n", static_cast<int>(w.offset), e.dataOffset,
                static_cast<int>(w.size), e.itemSize, e.fileType == VORA_FILETYPE_SPARSE ? "yes" : "no",
                static_cast<int>(w.shares), shares, is_verify_entry(e) ? "yes" : "no");
}

// The stored value of a digest record as a JSON string: its 48 bytes, escaped; null for any other
// entry, and for a record that is not 48 bytes or lies past the end of the file.
std::string json_record_value(const ItemTable& t, int fd, const _VoraFirmwareItem_s& e) {
    uint8_t stored[VORA_VERIFY_RECORD_SIZE];
    if (!is_verify_entry(e) || e.itemSize != VORA_VERIFY_RECORD_SIZE || !t.inside_file(e) ||
        pread_full(fd, stored, sizeof stored, e.dataOffset) != static_cast<ssize_t>(sizeof stored)) {
        return "null";
    }
    return json_text({reinterpret_cast<const char*>(stored), sizeof stored});
}

void print_json_row(const ItemTable& t, int fd, const _VoraFirmwareItem_s& e, bool last) {
    char shares[8] = "null";
    if (e.isBackupItem) std::snprintf(shares, sizeof shares, "%u", static_cast<unsigned>(e.backupItemId));
    std::printf("    {\"id\": %" PRIu32 ", \"main_type\": %s, \"sub_type\": %s, \"data_offset\": %" PRIu64
                ", \"size\": %" PRIu64
                ", \"sparse\": %s, \"shares_data_with\": %s, \"digest_record\": %s, "
                "\"digest\": %s}%s\n",
                e.itemId, json_text(type_text(e.mainType)).c_str(), json_text(type_text(e.subType)).c_str(),
                e.dataOffset, e.itemSize, e.fileType == VORA_FILETYPE_SPARSE ? "true" : "false", shares,
                is_verify_entry(e) ? "true" : "false", json_record_value(t, fd, e).c_str(), last ? "" : ",");
}

// An entry whose data the file cannot hold is listed and then reported; the listing fails. An
// empty item lies nowhere, so any offset is sound for it.
bool check_range(const ItemTable& t, const char* path, uint32_t index, const _VoraFirmwareItem_s& e) {
    if (e.itemSize == 0 || t.inside_file(e)) return true;
    report_failure("entry " + std::to_string(index) + " [" + shown(type_text(e.mainType)) + ", " +
                       shown(type_text(e.subType)) + "] of image",
                   path,
                   std::to_string(e.itemSize) + " bytes at " + std::to_string(e.dataOffset) +
                       " run past the end of the file (" + std::to_string(t.file_size()) + " bytes)");
    return false;
}

bool list_rows(const _VoraFirmwareImg_s& header, const ItemTable& t, const char* path, int fd, bool json) {
    Widths w;
    if (!json) {
        w = measure(t);
        std::printf("%*s  %-*s  %-*s  %*s  %*s  %-6s  %*s  %s\n", static_cast<int>(w.id), "ID",
                    static_cast<int>(w.main), "MAIN TYPE", static_cast<int>(w.sub), "SUB TYPE",
                    static_cast<int>(w.offset), "OFFSET", static_cast<int>(w.size), "SIZE", "SPARSE",
                    static_cast<int>(w.shares), "SHARES", "DIGEST");
    } else {
        std::printf("{\n  \"items\": [%s", t.size() ? "\n" : "");
    }
    bool sound = true;
    for (uint32_t i = 0; i < t.size(); ++i) {
        if (json) {
            print_json_row(t, fd, t[i], i + 1 == t.size());
        } else {
            print_text_row(w, t[i]);
        }
        if (!check_range(t, path, i, t[i])) sound = false;
    }
    const _VoraFirmwareImg_s* h = &header;
    if (json) {
        std::printf("%s],\n  \"item_count\": %" PRIu32 ",\n  \"image_size\": %" PRIu64 ",\n  \"checksum\": %" PRIu32,
                    t.size() ? "  " : "", h->itemCount, h->imageSize, h->crc);
    } else {
        std::printf("%" PRIu32 " item%s, image size %" PRIu64 " bytes, stored checksum 0x%" PRIx32 "\n", h->itemCount,
                    h->itemCount == 1 ? "" : "s", h->imageSize, h->crc);
    }
    return sound;
}

// ---------------------------------------------------------------------------------------------
// Verification. The digest records are checked in three steps: every record is read and planned
// in table order (which span it needs; data shared by several entries is hashed once), the
// distinct spans are hashed on the worker pool, several at once, and the verdicts are concluded
// and printed in table order, so the output is the same as one pass in order would give.

struct DataSpan {
    uint64_t offset, size;
    bool operator==(const DataSpan&) const = default;
};

struct DataSpanHash {
    size_t operator()(const DataSpan& r) const {
        return std::hash<uint64_t>()(r.offset * 0x9E3779B97F4A7C15ull ^ r.size);
    }
};

struct SpanJob {
    explicit SpanJob(DataSpan s) : span(s) {}
    DataSpan span;
    uint8_t digest[20] = {};
    std::string error;  // empty when hashed
};

// One digest record (the VERIFY entry at `record`) and what became of it.
struct RecordCheck {
    uint32_t record = 0;
    bool noItem = false;  // no item with its sub type right before it
    bool empty = false;   // a record of 48 zero bytes
    uint8_t stored[VORA_VERIFY_RECORD_SIZE] = {};
    size_t job = SIZE_MAX;  // the span hashed for it
    char computed[49] = "";
    std::string reason;  // empty when it matches
};

struct Verify {
    const ItemTable* tableRead = nullptr;  // the image's, once read
    int fd = -1;
    const ItemTable& table() const { return *tableRead; }
    // The spans planned so far, by their index in `jobs`. In a sound image the distinct spans are
    // disjoint, so together they are no longer than the file; `budget` is what is left of that, and
    // a table whose items overlap cannot make the command read more than the file holds.
    std::unordered_map<DataSpan, size_t, DataSpanHash> planned;
    std::vector<SpanJob> jobs;
    uint64_t budget = 0;
    std::vector<RecordCheck> checks;
    uint32_t failed = 0;
};

// SHA-1 of the job's span, by its data ranges.
void hash_span(int fd, DataReader& reader, SpanJob* job) {
    if (!reader.ok()) {
        job->error = "not enough memory";
        return;
    }
    const bool read =
        sha1_of_span(reader, fd, job->span.offset, job->span.offset + job->span.size, job->digest, [](uint64_t n) {
            progress_add(n);
            return true;
        });
    if (!read) job->error = reader.failure().text();
}

// The span the item's digest needs: one already planned, or a new one within the budget.
void plan_digest(Verify* v, const _VoraFirmwareItem_s& item, RecordCheck* c) {
    const DataSpan key{item.dataOffset, item.itemSize};
    if (auto found = v->planned.find(key); found != v->planned.end()) {
        c->job = found->second;
    } else if (item.itemSize > v->budget) {
        c->reason = "its data overlaps data already verified (more than the file holds)";
    } else {
        v->budget -= item.itemSize;
        c->job = v->jobs.size();
        v->planned.emplace(key, c->job);
        v->jobs.emplace_back(key);
    }
}

// Every digest record of the table, each with the item right before it (the packer writes an
// item's VERIFY entry directly after it, with the same sub type).
void plan_records(Verify* v) {
    const ItemTable& t = v->table();
    for (uint32_t i = 0; i < t.size(); ++i) {
        if (!is_verify_entry(t[i])) continue;
        RecordCheck c;
        c.record = i;
        if (i == 0 || is_verify_entry(t[i - 1]) || type_text(t[i - 1].subType) != type_text(t[i].subType)) {
            c.noItem = true;
            c.reason = "a digest record with no item before it";
        } else {
            const StoredRecord stored = read_stored_record(t, v->fd, t[i - 1], t[i]);
            std::memcpy(c.stored, stored.bytes, sizeof c.stored);
            c.empty = stored.empty;
            c.reason = stored.fault;
            if (c.reason.empty() && !c.empty) plan_digest(v, t[i - 1], &c);
        }
        v->checks.push_back(std::move(c));
    }
}

void hash_planned(Verify* v) {
    std::vector<uint64_t> sizes;
    for (const SpanJob& j : v->jobs) sizes.push_back(j.span.size);
    WorkPool pool(WorkPool::default_threads());
    read_on_pool(pool, sizes, [v](size_t i, DataReader& reader) { hash_span(v->fd, reader, &v->jobs[i]); });
}

// The verdict of each record whose digest was hashed.
void conclude_records(Verify* v) {
    for (RecordCheck& c : v->checks) {
        if (c.job != SIZE_MAX) {
            const SpanJob& job = v->jobs[c.job];
            if (!job.error.empty()) {
                c.reason = "cannot read its data (" + job.error + ")";
            } else {
                sha1_format_record(job.digest, c.computed);
                if (std::memcmp(c.computed, c.stored, VORA_VERIFY_RECORD_SIZE) != 0) {
                    c.reason = std::string("sha1 ") + (c.computed + kDigestRecordPrefixLength) +
                               ", its digest record says " +
                               std::string(reinterpret_cast<const char*>(c.stored) + kDigestRecordPrefixLength,
                                           kDigestRecordDigits);
                }
            }
        }
        v->failed += !c.reason.empty();
    }
}

// One line per record: "ok" on standard output, "FAIL" with the reason on standard error.
void print_record_check(const Verify& v, const RecordCheck& c) {
    const ItemTable& t = v.table();
    if (c.noItem) {
        report_text(text_printf("FAIL entry %" PRIu32 " [VERIFY, %s]: %s\n", c.record,
                                shown(type_text(t[c.record].subType)).c_str(), c.reason.c_str()));
        return;
    }
    const uint32_t index = c.record - 1;
    const _VoraFirmwareItem_s& item = t[index];
    const std::string mainShown = shown(type_text(item.mainType)), subShown = shown(type_text(item.subType));
    if (!c.reason.empty()) {
        report_text(text_printf("FAIL entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes: %s\n", index, mainShown.c_str(),
                                subShown.c_str(), item.itemSize, shown(c.reason).c_str()));
    } else if (c.empty) {
        say(text_printf("ok   entry %" PRIu32 " [%s, %s] 0 bytes, empty digest record\n", index, mainShown.c_str(),
                        subShown.c_str()));
    } else {
        say(text_printf("ok   entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes sha1 %s\n", index, mainShown.c_str(),
                        subShown.c_str(), item.itemSize, c.computed + kDigestRecordPrefixLength));
    }
}

void print_record_json(const Verify& v, const RecordCheck& c, bool last) {
    const _VoraFirmwareItem_s& item = v.table()[c.noItem ? c.record : c.record - 1];
    const std::string entry = c.noItem ? "null" : std::to_string(c.record - 1);
    // (Built by append: g++ 12 warns falsely, -Wrestrict, on "literal" + std::string.)
    const std::string sha1 = c.reason.empty() && !c.empty
                                 ? std::string(1, '"').append(c.computed + kDigestRecordPrefixLength).append(1, '"')
                                 : "null";
    std::printf(
        "    {\"entry\": %s, \"record_entry\": %" PRIu32 ", \"main_type\": %s, \"sub_type\": %s, \"size\": %" PRIu64
        ", \"sha1\": %s, \"verdict\": \"%s\", \"reason\": %s}%s\n",
        entry.c_str(), c.record, json_text(type_text(item.mainType)).c_str(),
        json_text(type_text(item.subType)).c_str(), item.itemSize, sha1.c_str(), c.reason.empty() ? "ok" : "fail",
        c.reason.empty() ? "null" : json_text(c.reason).c_str(), last ? "" : ",");
}

// Bytes of data behind the digest records, for the progress line: the size of every entry that a
// VERIFY entry follows.
uint64_t verified_bytes(const ItemTable& t) {
    uint64_t total = 0;
    for (uint32_t i = 1; i < t.size(); ++i) {
        if (is_verify_entry(t[i]) && !is_verify_entry(t[i - 1])) total += t[i - 1].itemSize;
    }
    return total;
}

// The digest records of an image whose checksum matched: 0 done (v->failed says how it went), -1
// when the table could not be read (reported).
int verify_records(ImageFile& image, Verify* v) {
    if (Failure f = image.read_table()) {
        report(f);
        return -1;
    }
    v->fd = image.fd();
    v->tableRead = &image.table();
    v->budget = v->table().file_size();
    progress_start("verifying", verified_bytes(v->table()));
    plan_records(v);
    hash_planned(v);
    conclude_records(v);
    progress_finish();
    return 0;
}

void print_verify_text(const Verify& v, int records) {
    if (records < 0) {
        report_text("the image verify fail!!\n");
        return;
    }
    for (const RecordCheck& c : v.checks) print_record_check(v, c);
    const size_t total = v.checks.size();
    if (v.failed) {
        report_text(text_printf("the image verify fail!! %" PRIu32 " of %zu digest records failed\n", v.failed, total));
    } else {
        say(text_printf("the image verify ok! the checksum and %zu digest%s match\n", total, total == 1 ? "" : "s"));
    }
}

void print_verify_json(const ImageCheck& check, const Verify& v, int records, const SignatureReport* signatures,
                       int status) {
    std::printf("{\n  \"check\": {\"computed_checksum\": %s, \"stored_checksum\": %" PRIu32 ", \"verdict\": \"%s\"},\n",
                check.summed ? std::to_string(check.computed).c_str() : "null", check.stored,
                check.sound() ? "ok" : "fail");
    std::printf("  \"digest_records\": [%s", v.checks.empty() ? "" : "\n");
    for (size_t i = 0; i < v.checks.size(); ++i) print_record_json(v, v.checks[i], i + 1 == v.checks.size());
    std::printf("%s],\n", v.checks.empty() ? "" : "  ");
    if (signatures) {
        std::printf("  \"signature_check\": {\n");
        print_signature_report_json(*signatures, 4);
        std::printf("  },\n");
    }
    // The reason is that of the failure the status names: the signature check's, when it failed.
    std::string reason;
    const char* failure = nullptr;
    if (signatures && signatures->status) {
        reason = signatures->reason;
        failure = signature_failure_word(signatures->status);
    } else if (!check.sound()) {
        reason = "the image check fail";
        failure = "checksum";
    } else if (records < 0) {
        reason = "the item table cannot be read";
        failure = "table";
    } else if (v.failed) {
        reason = std::to_string(v.failed) + " of " + std::to_string(v.checks.size()) + " digest records failed";
        failure = "digest_records";
    }
    std::printf("  \"status\": %d,\n  \"result\": \"%s\",\n  \"failure\": %s,\n  \"reason\": %s\n}\n", status,
                status ? "fail" : "ok", failure ? std::string(1, '"').append(failure).append(1, '"').c_str() : "null",
                reason.empty() ? "null" : json_text(reason).c_str());
}

}  // namespace

int image_list(const char* archivePath, bool json) { return image_list_with(archivePath, json, nullptr, {}); }

int image_list_with(const char* archivePath, bool json, const char* sigPath, const std::vector<std::string>& keys) {
    if (is_delta_file(archivePath)) return delta_list(archivePath, json);
    ImageFile image;
    Failure f = image.open(archivePath);
    if (!f) f = image.read_table();
    report(f);
    const bool opened = !f;
    bool ok = opened && list_rows(image.header(), image.table(), archivePath, image.fd(), json);
    // The signed attributes follow the listing, as the last member of the JSON document.
    ListedAttributes attributes;
    if (opened) attributes = list_attributes(image.fd(), archivePath, sigPath, keys);
    if (opened && json) {
        if (attributes.present) std::printf(",\n");
        print_listed_attributes(attributes, true);
        std::printf("\n}\n");
    } else if (opened) {
        print_listed_attributes(attributes, false);
    }
    ok = flush_stdout() && ok;
    return !ok ? -1 : attributes.status;
}

int image_sound(ImageFile& image, std::string* reason) {
    // The check as -v --json makes it: what keeps it from being made is reported, a mismatch is
    // the reason.
    const ImageCheck check = image.check();
    if (!check.sound()) {
        if (!check.mismatch()) report(check.failure);
        char text[160];
        std::snprintf(text, sizeof text,
                      "its checksum 0x%08" PRIx32 " is not the stored 0x%08" PRIx32 " (fwpack -c fails)",
                      check.computed, check.stored);
        *reason = check.summed ? text : "its checksum cannot be computed";
        return check.summed ? kSigStatusUnsound : kSigStatusImage;
    }
    Verify v;
    if (verify_records(image, &v) != 0) return kSigStatusImage;  // (reported)
    if (v.failed) {
        *reason = std::to_string(v.failed) + " of " + std::to_string(v.checks.size()) +
                  " digest records fail (fwpack -v names them)";
        return kSigStatusUnsound;
    }
    return 0;
}

int image_verify_with(const char* archivePath, bool json, const SignatureCheck* signatures) {
    ImageFile image;
    const Failure opened = image.open(archivePath);
    report(opened);
    ImageCheck check;
    if (!json) {
        check_with_verdict(opened ? nullptr : &image, &check);
    } else if (!opened) {
        // The JSON document tells the checksums and the verdict; only what kept the check from
        // being made is reported.
        check = image.check();
        if (!check.mismatch()) report(check.failure);
    }
    const bool checked = !opened && check.sound();
    Verify v;
    const int records = checked ? verify_records(image, &v) : -1;
    if (!json && checked) print_verify_text(v, records);
    const bool sound = checked && records == 0 && v.failed == 0;

    SignatureReport sigReport;
    if (signatures && !opened) {
        sigReport = check_signatures(image.fd(), archivePath, *signatures);
    } else if (signatures) {
        sigReport.sigPath = signatures->sigPath.empty() ? std::string(archivePath) + ".sig" : signatures->sigPath;
        sigReport.status = kSigStatusImage;
        sigReport.reason = failure_text(opened);
    }
    if (!json && signatures) print_signature_report(sigReport);
    // A failed signature check says the most of what is wrong; the digest records' failure else.
    const int status = signatures && sigReport.status ? sigReport.status : sound ? 0 : 255;
    if (json) print_verify_json(check, v, records, signatures ? &sigReport : nullptr, status);
    return flush_stdout() ? status : 255;
}
