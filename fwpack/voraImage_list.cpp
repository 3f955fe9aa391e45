// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The -l and -v commands: list the item table of an image without extracting anything, and verify
// an image before it is flashed (its checksum, then every digest record against its item's data).
//
// The table is untrusted. It is read in slices of at most 1 MiB and only after the file has been
// seen to hold all of it, so a hostile itemCount costs neither memory nor time; types may hold any
// bytes and are escaped before they reach a terminal or a JSON document; data ranges are checked
// against the file's length before anything is read from them.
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

#include "data_ranges.h"
#include "sha1.h"
#include "voraImage.h"
#include "voraImage_progress.h"

namespace {

constexpr size_t kIoBlock = size_t{1} << 20;                       // bytes per read call
constexpr uint32_t kSliceEntries = kIoBlock / VORA_ITEM_SIZE;      // table entries per slice
constexpr char kDigestPrefix[] = "sha1sum ";              // then 40 lowercase hex digits
constexpr size_t kPrefixLength = sizeof kDigestPrefix - 1;

uint8_t* alloc_io_block() { return static_cast<uint8_t*>(std::aligned_alloc(4096, kIoBlock)); }

// Text of the error of a read that returned `got` of `want` bytes (-1: failed with errno).
const char* read_error_text(ssize_t got) { return got < 0 ? std::strerror(errno) : "unexpected end of file"; }

// ---------------------------------------------------------------------------------------------
// The item table, read straight from the file in slices.

struct Table {
    int fd = -1;
    uint64_t fileSize = 0;
    uint32_t count = 0;
    uint8_t* slice = nullptr;  // kIoBlock bytes, page-aligned
    uint32_t sliceFirst = 0;   // index of the first entry in `slice`
    uint32_t sliceCount = 0;   // entries in `slice`
};

void table_release(Table* t) {
    std::free(t->slice);
    t->slice = nullptr;
}

// Loads the header (through the decoder's cache), checks the magic number and that the file holds
// the whole table. Every failure is reported here.
bool table_open(FILE* stream, Table* t) {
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
    t->fd = fileno(stream);
    t->fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    t->count = static_cast<uint32_t>(count);
    const uint64_t tableEnd = VORA_HEADER_SIZE + static_cast<uint64_t>(t->count) * VORA_ITEM_SIZE;
    if (tableEnd > t->fileSize) {
        std::fprintf(stderr, "the item table of %" PRIu32 " entries runs past the end of the file (%" PRIu64 " bytes)\n",
                     t->count, t->fileSize);
        return false;
    }
    t->slice = alloc_io_block();
    if (!t->slice) {
        std::fprintf(stderr, "not enough memory\n");
        return false;
    }
    return true;
}

// Entry `index` (< count) of the table; false on a failed read (reported).
bool table_entry(Table* t, uint32_t index, _VoraFirmwareItem_s* entry) {
    if (index < t->sliceFirst || index - t->sliceFirst >= t->sliceCount) {
        const uint32_t n = t->count - index < kSliceEntries ? t->count - index : kSliceEntries;
        const size_t want = static_cast<size_t>(n) * VORA_ITEM_SIZE;
        const ssize_t got = pread_full(t->fd, t->slice, want, VORA_HEADER_SIZE + uint64_t{index} * VORA_ITEM_SIZE);
        if (got != static_cast<ssize_t>(want)) {
            std::fprintf(stderr, "cannot read the item table [%s]\n", read_error_text(got));
            t->sliceCount = 0;
            return false;
        }
        t->sliceFirst = index;
        t->sliceCount = n;
    }
    vora_item_load(entry, t->slice + static_cast<size_t>(index - t->sliceFirst) * VORA_ITEM_SIZE);
    return true;
}

bool is_digest_record(const _VoraFirmwareItem_s& e) { return std::strncmp(e.mainType, "VERIFY", VORA_TYPE_LEN) == 0; }

// A data range lies inside the file (and its end does not overflow).
bool inside_file(const Table& t, uint64_t offset, uint64_t size) {
    uint64_t end = 0;
    return !__builtin_add_overflow(offset, size, &end) && end <= t.fileSize;
}

// ---------------------------------------------------------------------------------------------
// Types as text. A type is the bytes of its 32-byte field up to the first NUL (all 32 when there
// is none). Valid UTF-8 is kept; everything else a terminal or a JSON parser could trip on is
// escaped.

// One character of a type: `length` bytes from the current position; `codePoint` is valid only
// when `valid` is set (ASCII or a well-formed UTF-8 sequence).
struct TypeChar {
    size_t length;
    uint32_t codePoint;
    bool valid;
};

TypeChar next_char(const unsigned char* p, size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return {1, b, true};
    size_t length = 0;
    uint32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, cp = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, cp = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, cp = b & 0x07u, min = 0x10000;
    } else {
        return {1, 0, false};
    }
    if (length > n) return {1, 0, false};
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return {1, 0, false};
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {1, 0, false};
    return {length, cp, true};
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A type for a terminal: controls (C0, DEL, C1) and bytes that are not UTF-8 become \xHH of each
// byte, a backslash becomes \\; `width` counts the characters shown, for aligning columns.
struct ShownType {
    char text[4 * VORA_TYPE_LEN + 1];
    size_t width;
};

ShownType shown_type(const char field[VORA_TYPE_LEN]) {
    ShownType s{};
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    const size_t n = strnlen(field, VORA_TYPE_LEN);
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        const TypeChar c = next_char(p + i, n - i);
        if (c.valid && !is_control(c.codePoint)) {
            if (p[i] == '\\') {
                s.text[out++] = '\\';
                ++s.width;
            }
            std::memcpy(s.text + out, p + i, c.length);
            out += c.length;
            s.width += 1;
        } else {
            for (size_t k = 0; k < c.length; ++k) {
                std::snprintf(s.text + out, sizeof s.text - out, "\\x%02X", p[i + k]);
                out += 4;
                s.width += 4;
            }
        }
        i += c.length;
    }
    s.text[out] = '\0';
    return s;
}

// A type as a JSON string, quotes included. Control characters are written as \u00XX (of the
// character); a byte that is not part of valid UTF-8 is written as \u00XX of the byte, so every
// document is valid UTF-8 JSON.
struct JsonType {
    char text[6 * VORA_TYPE_LEN + 3];
};

JsonType json_type(const char field[VORA_TYPE_LEN]) {
    JsonType j{};
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    const size_t n = strnlen(field, VORA_TYPE_LEN);
    size_t out = 0;
    j.text[out++] = '"';
    for (size_t i = 0; i < n;) {
        const TypeChar c = next_char(p + i, n - i);
        if (!c.valid) {
            std::snprintf(j.text + out, sizeof j.text - out, "\\u%04x", p[i]);
            out += 6;
        } else if (is_control(c.codePoint)) {
            std::snprintf(j.text + out, sizeof j.text - out, "\\u%04x", static_cast<unsigned>(c.codePoint));
            out += 6;
        } else {
            if (p[i] == '"' || p[i] == '\\') j.text[out++] = '\\';
            std::memcpy(j.text + out, p + i, c.length);
            out += c.length;
        }
        i += c.length;
    }
    j.text[out++] = '"';
    j.text[out] = '\0';
    return j;
}

// ---------------------------------------------------------------------------------------------
// The listing.

size_t digits(uint64_t v) {
    size_t n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

size_t max_of(size_t a, size_t b) { return a > b ? a : b; }

// Column widths of the text listing: the widest cell or the heading.
struct Widths {
    size_t id = 2, main = 9, sub = 8, offset = 6, size = 4, shares = 6;
};

bool measure(Table* t, Widths* w) {
    for (uint32_t i = 0; i < t->count; ++i) {
        _VoraFirmwareItem_s e;
        if (!table_entry(t, i, &e)) return false;
        w->id = max_of(w->id, digits(e.itemId));
        w->main = max_of(w->main, shown_type(e.mainType).width);
        w->sub = max_of(w->sub, shown_type(e.subType).width);
        w->offset = max_of(w->offset, digits(e.dataOffset));
        w->size = max_of(w->size, digits(e.itemSize));
        if (e.isBackupItem) w->shares = max_of(w->shares, digits(e.backupItemId));
    }
    return true;
}

void print_padded(const ShownType& s, size_t width) {
    std::fputs(s.text, stdout);
    for (size_t k = s.width; k < width; ++k) std::fputc(' ', stdout);
}

void print_text_row(const Widths& w, const _VoraFirmwareItem_s& e) {
    char shares[8] = "-";
    if (e.isBackupItem) std::snprintf(shares, sizeof shares, "%u", static_cast<unsigned>(e.backupItemId));
    std::printf("%*" PRIu32 "  ", static_cast<int>(w.id), e.itemId);
    print_padded(shown_type(e.mainType), w.main);
    std::fputs("  ", stdout);
    print_padded(shown_type(e.subType), w.sub);
    std::printf("  %*" PRIu64 "  %*" PRIu64 "  %-6s  %*s  %s\n", static_cast<int>(w.offset), e.dataOffset,
                static_cast<int>(w.size), e.itemSize, e.fileType == VORA_FILETYPE_SPARSE ? "yes" : "no",
                static_cast<int>(w.shares), shares, is_digest_record(e) ? "yes" : "no");
}

void print_json_row(const _VoraFirmwareItem_s& e, bool last) {
    char shares[8] = "null";
    if (e.isBackupItem) std::snprintf(shares, sizeof shares, "%u", static_cast<unsigned>(e.backupItemId));
    std::printf("    {\"id\": %" PRIu32 ", \"main_type\": %s, \"sub_type\": %s, \"data_offset\": %" PRIu64
                ", \"size\": %" PRIu64 ", \"sparse\": %s, \"shares_data_with\": %s, \"digest_record\": %s}%s\n",
                e.itemId, json_type(e.mainType).text, json_type(e.subType).text, e.dataOffset, e.itemSize,
                e.fileType == VORA_FILETYPE_SPARSE ? "true" : "false", shares,
                is_digest_record(e) ? "true" : "false", last ? "" : ",");
}

// An entry whose data the file cannot hold is listed and then reported; the listing fails.
bool check_range(const Table& t, uint32_t index, const _VoraFirmwareItem_s& e) {
    if (inside_file(t, e.dataOffset, e.itemSize)) return true;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "entry %" PRIu32 " [%s, %s]: %" PRIu64 " bytes at %" PRIu64 " run past the end of the file (%" PRIu64
                 " bytes)\n",
                 index, shown_type(e.mainType).text, shown_type(e.subType).text, e.itemSize, e.dataOffset,
                 t.fileSize);
    return false;
}

bool list_rows(Table* t, bool json) {
    Widths w;
    if (!json) {
        if (!measure(t, &w)) return false;
        std::printf("%*s  %-*s  %-*s  %*s  %*s  %-6s  %*s  %s\n", static_cast<int>(w.id), "ID",
                    static_cast<int>(w.main), "MAIN TYPE", static_cast<int>(w.sub), "SUB TYPE",
                    static_cast<int>(w.offset), "OFFSET", static_cast<int>(w.size), "SIZE", "SPARSE",
                    static_cast<int>(w.shares), "SHARES", "DIGEST");
    } else {
        std::printf("{\n  \"items\": [%s", t->count ? "\n" : "");
    }
    bool sound = true;
    for (uint32_t i = 0; i < t->count; ++i) {
        _VoraFirmwareItem_s e;
        if (!table_entry(t, i, &e)) return false;
        if (json) {
            print_json_row(e, i + 1 == t->count);
        } else {
            print_text_row(w, e);
        }
        if (!check_range(*t, i, e)) sound = false;
    }
    const _VoraFirmwareImg_s* h = ImageDecoder->VoraFirmwareImg;
    if (json) {
        std::printf("%s],\n  \"item_count\": %" PRIu32 ",\n  \"image_size\": %" PRIu64 ",\n  \"checksum\": %" PRIu32
                    "\n}\n",
                    t->count ? "  " : "", h->itemCount, h->imageSize, h->crc);
    } else {
        std::printf("%" PRIu32 " item%s, image size %" PRIu64 " bytes, stored checksum 0x%" PRIx32 "\n", h->itemCount,
                    h->itemCount == 1 ? "" : "s", h->imageSize, h->crc);
    }
    return sound;
}

// ---------------------------------------------------------------------------------------------
// Verification.

struct DataRange {
    uint64_t offset, size;
    bool operator==(const DataRange&) const = default;
};

struct DataRangeHash {
    size_t operator()(const DataRange& r) const { return std::hash<uint64_t>()(r.offset * 0x9E3779B97F4A7C15ull ^ r.size); }
};

struct Digest {
    uint8_t bytes[20];
};

struct Verify {
    Table table;
    uint8_t* buffer = nullptr;  // kIoBlock bytes, page-aligned
    // Digests of the data ranges hashed so far: an item stored once and shared by several entries
    // is read once. In a sound image the distinct ranges are disjoint, so together they are no
    // longer than the file; `budget` is what is left of that, and a table whose items overlap
    // cannot make the command read more than the file holds.
    std::unordered_map<DataRange, Digest, DataRangeHash> hashed;
    uint64_t budget = 0;
    uint32_t records = 0;  // digest records met
    uint32_t failed = 0;   // of them, failed
};

// SHA-1 of [offset, offset + size) of the file, by its data ranges: holes are fed as zeros
// without being read. Null on success, otherwise the error text.
const char* hash_range(Verify* v, uint64_t offset, uint64_t size, Digest* out) {
    sha1_context ctx;
    sha1_starts(&ctx);
    DataRanges ranges(v->table.fd, offset + size, offset);
    FileRange range;
    while (ranges.next(range)) {
        if (!range.data) {
            sha1_update_zeros(&ctx, range.length);
            progress_add(range.length);
            continue;
        }
        for (uint64_t done = 0; done < range.length;) {
            const uint64_t left = range.length - done;
            const size_t want = left < kIoBlock ? static_cast<size_t>(left) : kIoBlock;
            const ssize_t got = pread_full(v->table.fd, v->buffer, want, range.offset + done);
            if (got != static_cast<ssize_t>(want)) return read_error_text(got);
            sha1_update(&ctx, v->buffer, static_cast<int32_t>(want));
            progress_add(want);
            done += want;
        }
    }
    sha1_finish(&ctx, out->bytes);
    return nullptr;
}

// The digest record `record` checked against the data of `item`, the entry at `index` right before
// it. One line either way: "ok" on standard output, "FAIL" with the reason on standard error.
bool verify_item(Verify* v, uint32_t index, const _VoraFirmwareItem_s& item, const _VoraFirmwareItem_s& record) {
    const ShownType mainShown = shown_type(item.mainType), subShown = shown_type(item.subType);
    char reason[160] = "";
    uint8_t stored[VORA_VERIFY_RECORD_SIZE];
    ssize_t got = 0;
    if (record.itemSize != VORA_VERIFY_RECORD_SIZE) {
        std::snprintf(reason, sizeof reason, "its digest record is %" PRIu64 " bytes, not 48", record.itemSize);
    } else if (!inside_file(v->table, record.dataOffset, VORA_VERIFY_RECORD_SIZE)) {
        std::snprintf(reason, sizeof reason, "its digest record lies past the end of the file");
    } else if ((got = pread_full(v->table.fd, stored, sizeof stored, record.dataOffset)) != sizeof stored) {
        std::snprintf(reason, sizeof reason, "cannot read its digest record [%s]", read_error_text(got));
    }
    bool empty = false, wellFormed = false;
    if (!reason[0]) {
        empty = std::all_of(stored, stored + sizeof stored, [](uint8_t b) { return b == 0; });
        wellFormed = std::memcmp(stored, kDigestPrefix, kPrefixLength) == 0 &&
                     std::all_of(stored + kPrefixLength, stored + sizeof stored,
                                 [](uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
        if (empty && item.itemSize != 0) {
            std::snprintf(reason, sizeof reason, "its digest record is empty (48 zero bytes) but the item has data");
        } else if (!empty && !wellFormed) {
            std::snprintf(reason, sizeof reason, "its digest record is not \"sha1sum \" and 40 lowercase hex digits");
        } else if (!inside_file(v->table, item.dataOffset, item.itemSize)) {
            std::snprintf(reason, sizeof reason, "its data lies past the end of the file");
        }
    }
    char computed[49] = "";
    if (!reason[0] && !empty) {
        const DataRange key{item.dataOffset, item.itemSize};
        auto found = v->hashed.find(key);
        Digest digest{};
        if (found != v->hashed.end()) {
            digest = found->second;
        } else if (item.itemSize > v->budget) {
            std::snprintf(reason, sizeof reason, "its data overlaps data already verified (more than the file holds)");
        } else if (const char* error = hash_range(v, item.dataOffset, item.itemSize, &digest)) {
            std::snprintf(reason, sizeof reason, "cannot read its data [%s]", error);
        } else {
            v->budget -= item.itemSize;
            v->hashed.emplace(key, digest);
        }
        if (!reason[0]) {
            sha1_format_record(digest.bytes, computed);
            if (std::memcmp(computed, stored, VORA_VERIFY_RECORD_SIZE) != 0) {
                std::snprintf(reason, sizeof reason, "sha1 %s, its digest record says %.40s", computed + kPrefixLength,
                              reinterpret_cast<const char*>(stored) + kPrefixLength);
            }
        }
    }
    progress_clear();
    if (reason[0]) {
        std::fflush(stdout);
        std::fprintf(stderr, "FAIL entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes: %s\n", index, mainShown.text,
                     subShown.text, item.itemSize, reason);
        return false;
    }
    if (empty) {
        std::printf("ok   entry %" PRIu32 " [%s, %s] 0 bytes, empty digest record\n", index, mainShown.text,
                    subShown.text);
    } else {
        std::printf("ok   entry %" PRIu32 " [%s, %s] %" PRIu64 " bytes sha1 %s\n", index, mainShown.text, subShown.text,
                    item.itemSize, computed + kPrefixLength);
    }
    return true;
}

// Bytes of data behind the digest records, for the progress line: the size of every entry that a
// VERIFY entry follows.
uint64_t verified_bytes(Verify* v) {
    uint64_t total = 0;
    _VoraFirmwareItem_s previous{}, entry{};
    for (uint32_t i = 0; i < v->table.count && table_entry(&v->table, i, &entry); ++i) {
        if (i > 0 && is_digest_record(entry) && !is_digest_record(previous)) total += previous.itemSize;
        previous = entry;
    }
    return total;
}

// Every digest record of the table, each with the item right before it (the packer writes an
// item's VERIFY entry directly after it, with the same sub type). False when the table itself
// cannot be read.
bool verify_records(Verify* v) {
    _VoraFirmwareItem_s previous{}, entry{};
    for (uint32_t i = 0; i < v->table.count; ++i) {
        if (!table_entry(&v->table, i, &entry)) return false;
        if (is_digest_record(entry)) {
            ++v->records;
            if (i == 0 || is_digest_record(previous) ||
                std::strncmp(previous.subType, entry.subType, VORA_TYPE_LEN) != 0) {
                std::fflush(stdout);
                std::fprintf(stderr, "FAIL entry %" PRIu32 " [VERIFY, %s]: a digest record with no item before it\n", i,
                             shown_type(entry.subType).text);
                ++v->failed;
            } else if (!verify_item(v, i - 1, previous, entry)) {
                ++v->failed;
            }
        }
        previous = entry;
    }
    return true;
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
    Table table;
    bool ok = table_open(stream, &table) && list_rows(&table, json);
    ok = flush_stdout() && ok;
    table_release(&table);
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
    bool done = table_open(stream, &v.table);
    if (done) {
        v.budget = v.table.fileSize;
        v.buffer = alloc_io_block();
        if (!v.buffer) std::fprintf(stderr, "not enough memory\n");
        if (v.buffer) progress_start("verifying", verified_bytes(&v));
        done = v.buffer && verify_records(&v);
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
    std::free(v.buffer);
    table_release(&v.table);
    image_close(stream);
    return done && !v.failed && written ? 0 : -1;
}
