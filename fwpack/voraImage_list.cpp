// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The -l and -v commands: list the item table of an image without extracting anything, and verify
// an image before it is flashed (its checksum, then every digest record against its item's data).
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
#include <unordered_map>

#include "data_reader.h"
#include "sha1.h"
#include "voraImage.h"
#include "voraImage_progress.h"
#include "voraImage_table.h"
#include "voraImage_text.h"

namespace {

constexpr char kDigestPrefix[] = "sha1sum ";  // then 40 lowercase hex digits
constexpr size_t kPrefixLength = sizeof kDigestPrefix - 1;

// Loads the header (through the decoder's cache), checks the magic number and reads the table.
// Every failure is reported here.
bool table_open(FILE* stream, ItemTable* table) {
    const int64_t count = image_get_item_count(stream, nullptr);
    if (count < 0) return false;
    if (ImageDecoder->VoraFirmwareImg->magic != VORA_IMAGE_MAGIC) {
        std::fprintf(stderr, "the magic number is not match \n");
        return false;
    }
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) {
        std::fprintf(stderr, "cannot stat the image [%s]\n", std::strerror(errno));
        return false;
    }
    const uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (table->load(fileno(stream), static_cast<uint32_t>(count), fileSize)) return true;
    if (table->failure() == ItemTable::Failure::past_end) {
        std::fprintf(stderr, "the item table of %" PRId64 " entries runs past the end of the file (%" PRIu64 " bytes)\n",
                     count, fileSize);
    } else {
        std::fprintf(stderr, "cannot read the item table [%s]\n", table->read_failure().text());
    }
    return false;
}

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
                ", \"size\": %" PRIu64 ", \"sparse\": %s, \"shares_data_with\": %s, \"digest_record\": %s, "
                "\"digest\": %s}%s\n",
                e.itemId, json_text(type_text(e.mainType)).c_str(), json_text(type_text(e.subType)).c_str(),
                e.dataOffset, e.itemSize, e.fileType == VORA_FILETYPE_SPARSE ? "true" : "false", shares,
                is_verify_entry(e) ? "true" : "false", json_record_value(t, fd, e).c_str(), last ? "" : ",");
}

// An entry whose data the file cannot hold is listed and then reported; the listing fails. An
// empty item lies nowhere, so any offset is sound for it.
bool check_range(const ItemTable& t, uint32_t index, const _VoraFirmwareItem_s& e) {
    if (e.itemSize == 0 || t.inside_file(e)) return true;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "entry %" PRIu32 " [%s, %s]: %" PRIu64 " bytes at %" PRIu64 " run past the end of the file (%" PRIu64
                 " bytes)\n",
                 index, shown(type_text(e.mainType)).c_str(), shown(type_text(e.subType)).c_str(), e.itemSize,
                 e.dataOffset, t.file_size());
    return false;
}

bool list_rows(const ItemTable& t, int fd, bool json) {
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
        if (!check_range(t, i, t[i])) sound = false;
    }
    const _VoraFirmwareImg_s* h = ImageDecoder->VoraFirmwareImg;
    if (json) {
        std::printf("%s],\n  \"item_count\": %" PRIu32 ",\n  \"image_size\": %" PRIu64 ",\n  \"checksum\": %" PRIu32
                    "\n}\n",
                    t.size() ? "  " : "", h->itemCount, h->imageSize, h->crc);
    } else {
        std::printf("%" PRIu32 " item%s, image size %" PRIu64 " bytes, stored checksum 0x%" PRIx32 "\n", h->itemCount,
                    h->itemCount == 1 ? "" : "s", h->imageSize, h->crc);
    }
    return sound;
}

// ---------------------------------------------------------------------------------------------
// Verification.

struct DataSpan {
    uint64_t offset, size;
    bool operator==(const DataSpan&) const = default;
};

struct DataSpanHash {
    size_t operator()(const DataSpan& r) const { return std::hash<uint64_t>()(r.offset * 0x9E3779B97F4A7C15ull ^ r.size); }
};

struct Digest {
    uint8_t bytes[20];
};

struct Verify {
    ItemTable table;
    int fd = -1;
    DataReader reader;
    // Digests of the data spans hashed so far: an item stored once and shared by several entries
    // is read once. In a sound image the distinct spans are disjoint, so together they are no
    // longer than the file; `budget` is what is left of that, and a table whose items overlap
    // cannot make the command read more than the file holds.
    std::unordered_map<DataSpan, Digest, DataSpanHash> hashed;
    uint64_t budget = 0;
    uint32_t records = 0;  // digest records met
    uint32_t failed = 0;   // of them, failed
};

// SHA-1 of [offset, offset + size) of the file, by its data ranges. Null on success, otherwise the
// error text.
const char* hash_span(Verify* v, uint64_t offset, uint64_t size, Digest* out) {
    sha1_context ctx;
    sha1_starts(&ctx);
    const bool read = v->reader.read(
        v->fd, offset, offset + size,
        [&](uint64_t, const uint8_t* data, size_t n) {
            sha1_update(&ctx, data, static_cast<int32_t>(n));
            progress_add(n);
            return true;
        },
        [&](uint64_t, uint64_t n) {
            sha1_update_zeros(&ctx, n);
            progress_add(n);
            return true;
        });
    if (!read) return v->reader.failure().text();
    sha1_finish(&ctx, out->bytes);
    return nullptr;
}

// Why the stored digest record cannot be compared with a digest (empty when it can); `empty` is set
// for a record of 48 zero bytes.
std::string record_fault(Verify* v, const _VoraFirmwareItem_s& item, const _VoraFirmwareItem_s& record,
                         uint8_t (&stored)[VORA_VERIFY_RECORD_SIZE], bool* empty) {
    char reason[160] = "";
    ssize_t got = 0;
    if (record.itemSize != VORA_VERIFY_RECORD_SIZE) {
        std::snprintf(reason, sizeof reason, "its digest record is %" PRIu64 " bytes, not 48", record.itemSize);
        return reason;
    }
    if (!v->table.inside_file(record)) return "its digest record lies past the end of the file";
    if ((got = pread_full(v->fd, stored, sizeof stored, record.dataOffset)) != sizeof stored) {
        std::snprintf(reason, sizeof reason, "cannot read its digest record [%s]",
                      got < 0 ? std::strerror(errno) : "unexpected end of file");
        return reason;
    }
    *empty = std::all_of(stored, stored + sizeof stored, [](uint8_t b) { return b == 0; });
    const bool wellFormed = std::memcmp(stored, kDigestPrefix, kPrefixLength) == 0 &&
                            std::all_of(stored + kPrefixLength, stored + sizeof stored,
                                        [](uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
    if (*empty && item.itemSize != 0) return "its digest record is empty (48 zero bytes) but the item has data";
    if (!*empty && !wellFormed) return "its digest record is not \"sha1sum \" and 40 lowercase hex digits";
    if (!v->table.inside_file(item)) return "its data lies past the end of the file";
    return "";
}

// The digest of the item's data (hashed once per distinct span), formatted as a record into
// `computed`; the reason when it cannot be made.
std::string item_digest(Verify* v, const _VoraFirmwareItem_s& item, char (&computed)[49]) {
    const DataSpan key{item.dataOffset, item.itemSize};
    Digest digest{};
    if (auto found = v->hashed.find(key); found != v->hashed.end()) {
        digest = found->second;
    } else if (item.itemSize > v->budget) {
        return "its data overlaps data already verified (more than the file holds)";
    } else if (const char* error = hash_span(v, item.dataOffset, item.itemSize, &digest)) {
        return std::string("cannot read its data [") + error + "]";
    } else {
        v->budget -= item.itemSize;
        v->hashed.emplace(key, digest);
    }
    sha1_format_record(digest.bytes, computed);
    return "";
}

// The digest record `record` checked against the data of `item`, the entry at `index` right before
// it. One line either way: "ok" on standard output, "FAIL" with the reason on standard error.
bool verify_item(Verify* v, uint32_t index, const _VoraFirmwareItem_s& item, const _VoraFirmwareItem_s& record) {
    uint8_t stored[VORA_VERIFY_RECORD_SIZE];
    bool empty = false;
    std::string reason = record_fault(v, item, record, stored, &empty);
    char computed[49] = "";
    if (reason.empty() && !empty) reason = item_digest(v, item, computed);
    if (reason.empty() && !empty && std::memcmp(computed, stored, VORA_VERIFY_RECORD_SIZE) != 0) {
        reason = std::string("sha1 ") + (computed + kPrefixLength) + ", its digest record says " +
                 std::string(reinterpret_cast<const char*>(stored) + kPrefixLength, 40);
    }
    progress_clear();
    const std::string mainShown = shown(type_text(item.mainType)), subShown = shown(type_text(item.subType));
    if (!reason.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "FAIL entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes: %s\n", index, mainShown.c_str(),
                     subShown.c_str(), item.itemSize, shown(reason).c_str());
        return false;
    }
    if (empty) {
        std::printf("ok   entry %" PRIu32 " [%s, %s] 0 bytes, empty digest record\n", index, mainShown.c_str(),
                    subShown.c_str());
    } else {
        std::printf("ok   entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes sha1 %s\n", index, mainShown.c_str(),
                    subShown.c_str(), item.itemSize, computed + kPrefixLength);
    }
    return true;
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

// Every digest record of the table, each with the item right before it (the packer writes an
// item's VERIFY entry directly after it, with the same sub type).
void verify_records(Verify* v) {
    const ItemTable& t = v->table;
    for (uint32_t i = 0; i < t.size(); ++i) {
        if (!is_verify_entry(t[i])) continue;
        ++v->records;
        if (i == 0 || is_verify_entry(t[i - 1]) || type_text(t[i - 1].subType) != type_text(t[i].subType)) {
            std::fflush(stdout);
            std::fprintf(stderr, "FAIL entry %" PRIu32 " [VERIFY, %s]: a digest record with no item before it\n", i,
                         shown(type_text(t[i].subType)).c_str());
            ++v->failed;
        } else if (!verify_item(v, i - 1, t[i - 1], t[i])) {
            ++v->failed;
        }
    }
}

bool flush_stdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "cannot write the standard output [%s]\n", std::strerror(errno));
    return false;
}

}  // namespace

int image_list(const char* archivePath, bool json) {
    FILE* stream = image_open(archivePath);
    if (!stream) return -1;
    ItemTable table;
    bool ok = table_open(stream, &table) && list_rows(table, fileno(stream), json);
    ok = flush_stdout() && ok;
    image_close(stream);
    return ok ? 0 : -1;
}

int image_verify(const char* archivePath) {
    FILE* stream = image_open(archivePath);
    if (!stream || image_check(stream) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "the image check fail!!\n");
        if (stream) image_close(stream);
        return -1;
    }
    std::printf("the image check ok!\n");

    Verify v;
    v.fd = fileno(stream);
    bool done = table_open(stream, &v.table);
    if (done && !v.reader.ok()) {
        std::fprintf(stderr, "not enough memory\n");
        done = false;
    }
    if (done) {
        v.budget = v.table.file_size();
        progress_start("verifying", verified_bytes(v.table));
        verify_records(&v);
        progress_finish();
    }
    if (!done) {
        std::fflush(stdout);
        std::fprintf(stderr, "the image verify fail!!\n");
    } else if (v.failed) {
        std::fflush(stdout);
        std::fprintf(stderr, "the image verify fail!! %" PRIu32 " of %" PRIu32 " digest records failed\n", v.failed,
                     v.records);
    } else {
        std::printf("the image verify ok! the checksum and %" PRIu32 " digest%s match\n", v.records,
                    v.records == 1 ? "" : "s");
    }
    const bool written = flush_stdout();
    image_close(stream);
    return done && !v.failed && written ? 0 : -1;
}
