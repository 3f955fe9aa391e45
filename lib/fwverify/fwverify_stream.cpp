// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image as it streams: region after region in file order (the header, the table, then data
// spans and gaps as the signed layout has them), each hashed as it passes and compared with its
// signed hash when it ends. The header and every table entry are compared with their records
// before the first item starts; an item's bytes go to the sink as they pass and its end only once
// its hash matched. One hash runs at a time: the regions do not overlap.
#include <string.h>

#include "fwverify/fwverify_internal.h"

namespace fwv {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t le64(const unsigned char* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

constexpr uint32_t kImageMagic = 0x27B51956u;
constexpr uint32_t kSparseType = 254;

bool hex_of_slot(const Context* c, const Slot& s, EntryRecord* r) {
    Text rest{c->manifest.p + s.line, c->manifest.n - s.line}, line;
    return next_line(&rest, &line) && parse_entry_line(line, s.entry, r);
}

int start_region(Context* c, Region region, uint64_t size, const unsigned char* expected) {
    c->region = region;
    c->regionStart = c->pos;
    c->regionEnd = c->pos + size;
    if (expected) memcpy(c->expected, expected, 32);
    if (!sha256_start(&c->sha)) return fail(c, FWVERIFY_BACKEND_FAILED, "SHA-256 failed");
    return 0;
}

// The sink's view of the entry of slot `s`.
void fill_item(const Context* c, const Slot& s, uint32_t dataOf, fwverify_item* item) {
    EntryRecord r;
    hex_of_slot(c, s, &r);  // read once already by check_layout
    memset(item, 0, sizeof *item);
    item->entry = s.entry;
    item->item_id = static_cast<uint32_t>(r.id);
    item->data_of = dataOf;
    item->shares = static_cast<int32_t>(r.shares);
    item->offset = r.offset;
    item->size = r.size;
    item->sparse = r.sparse;
    item->digest_record = r.digest;
    hex_decode(r.mainHex, reinterpret_cast<unsigned char*>(item->main_type), 32, &item->main_len);
    hex_decode(r.subHex, reinterpret_cast<unsigned char*>(item->sub_type), 32, &item->sub_len);
    size_t n = 0;
    hex_decode(r.sha256Hex, item->sha256, 32, &n);
}

int sink_failed(Context* c, const char* what) {
    return fail(c, FWVERIFY_SINK_FAILED, "the sink refused %s of entry %u", what, c->item.entry);
}

// Empty items whose offset the stream has reached (all that are left, at the image's end).
int hand_out_empty(Context* c) {
    while (c->nextSlot < c->entryCount) {
        const Slot& s = c->slots[c->nextSlot];
        if (s.size != 0 || (s.offset > c->pos && c->pos < c->imageSize)) return 0;
        ++c->nextSlot;
        fill_item(c, s, s.entry, &c->item);
        if (c->sink.begin && c->sink.begin(c->user, &c->item)) return sink_failed(c, "the start");
        if (c->sink.end && c->sink.end(c->user, &c->item)) return sink_failed(c, "the end");
    }
    return 0;
}

// The region that starts where the stream is: an item's data or a gap, or the end.
int next_region(Context* c) {
    if (const int status = hand_out_empty(c)) return status;
    if (c->pos == c->imageSize) {
        c->region = Region::end;
        return 0;
    }
    if (c->nextSlot < c->entryCount && c->slots[c->nextSlot].offset == c->pos) {
        const Slot& s = c->slots[c->nextSlot];
        fill_item(c, s, s.entry, &c->item);
        if (c->sink.begin && c->sink.begin(c->user, &c->item)) return sink_failed(c, "the start");
        return start_region(c, Region::item, s.size, c->item.sha256);
    }
    Text line, shaHex;
    uint64_t offset = 0, size = 0;
    unsigned char sha[32];
    size_t n = 0;
    // The layout check made sure that the next gap record starts here.
    next_line(&c->gapCursor, &line);
    parse_gap_line(line, &offset, &size, &shaHex);
    hex_decode(shaHex, sha, 32, &n);
    return start_region(c, Region::gap, size, sha);
}

int check_header(Context* c) {
    const unsigned char* h = c->buffer;
    if (le32(h + 8) != kImageMagic) {
        return fail(c, FWVERIFY_MISMATCH, "wrong magic number 0x%08x (not an image)", le32(h + 8));
    }
    if (le32(h) != c->crc) {
        return fail(c, FWVERIFY_MISMATCH, "its stored checksum 0x%08x is not the signed 0x%08x", le32(h), c->crc);
    }
    if (le32(h + 24) != c->entryCount) {
        return fail(c, FWVERIFY_MISMATCH, "its header counts %u entries, the signed manifest %llu", le32(h + 24),
                    static_cast<unsigned long long>(c->entryCount));
    }
    return 0;
}

bool type_matches(const unsigned char* field, Text hex) {
    unsigned char bytes[32];
    size_t n = 0;
    hex_decode(hex, bytes, sizeof bytes, &n);
    const void* nul = memchr(field, 0, 32);
    const size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - field) : 32;
    return length == n && memcmp(field, bytes, n) == 0;
}

// The table entry in the buffer against its record, field by field.
int check_entry(Context* c) {
    const unsigned char* e = c->buffer;
    Text line;
    EntryRecord r;
    next_line(&c->entryCursor, &line);
    parse_entry_line(line, c->tableEntry, &r);
    const char* differs = nullptr;
    if (le32(e) != r.id) {
        differs = "its id";
    } else if ((le32(e + 4) == kSparseType) != r.sparse) {
        differs = "its sparse mark";
    } else if (le64(e + 16) != r.offset || le64(e + 24) != r.size) {
        differs = "where its data is";
    } else if (!type_matches(e + 32, r.mainHex) || !type_matches(e + 64, r.subHex)) {
        differs = "its types";
    } else if ((le16(e + 100) ? int64_t{le16(e + 102)} : -1) != r.shares) {
        differs = "the entry whose data it shares";
    }
    if (differs) {
        return fail(c, FWVERIFY_MISMATCH, "entry %u of its item table differs from the signed manifest (%s)",
                    c->tableEntry, differs);
    }
    ++c->tableEntry;
    return 0;
}

// The region ends: its hash against the signed one, then what follows it.
int end_region(Context* c) {
    unsigned char digest[32];
    if (!sha256_finish(&c->sha, digest)) return fail(c, FWVERIFY_BACKEND_FAILED, "SHA-256 failed");
    const bool same = memcmp(digest, c->expected, 32) == 0;
    switch (c->region) {
        case Region::header:
            if (!same) return fail(c, FWVERIFY_MISMATCH, "its header differs from the signed one (sha256)");
            if (const int status = start_region(c, Region::table, c->entryCount * 128, c->tableSha)) return status;
            // An image without entries: its empty table ends where it starts.
            return c->entryCount == 0 ? end_region(c) : 0;
        case Region::table:
            if (!same) return fail(c, FWVERIFY_MISMATCH, "its item table differs from the signed one (sha256)");
            break;
        case Region::item: {
            if (!same) {
                return fail(c, FWVERIFY_MISMATCH, "entry %u [%s, %s] differs from the signed manifest (sha256)",
                            c->item.entry, c->item.main_type, c->item.sub_type);
            }
            if (c->sink.end && c->sink.end(c->user, &c->item)) return sink_failed(c, "the end");
            const Slot& owner = c->slots[c->nextSlot++];
            while (c->nextSlot < c->entryCount && c->slots[c->nextSlot].offset == owner.offset &&
                   c->slots[c->nextSlot].size == owner.size) {
                fill_item(c, c->slots[c->nextSlot++], owner.entry, &c->item);
                if (c->sink.shared && c->sink.shared(c->user, &c->item)) return sink_failed(c, "the shared data");
            }
            break;
        }
        case Region::gap:
            if (!same)
                return fail(c, FWVERIFY_MISMATCH, "the bytes at %llu differ from the signed manifest (sha256)",
                            static_cast<unsigned long long>(c->regionStart));
            break;
        default: break;
    }
    return next_region(c);
}

// Takes up to `size` bytes of the current region.
size_t take(Context* c, const unsigned char* data, size_t size) {
    const uint64_t left = c->regionEnd - c->pos;
    const size_t n = left < size ? static_cast<size_t>(left) : size;
    if (!sha256_update(&c->sha, data, n)) {
        fail(c, FWVERIFY_BACKEND_FAILED, "SHA-256 failed");
        return 0;
    }
    if (c->region == Region::header || c->region == Region::table) {
        // The header, then each table entry, gathered whole before it is compared.
        size_t done = 0;
        while (done < n && c->status == 0) {
            const size_t want = (c->region == Region::header ? 64 : 128) - c->bufferFill;
            const size_t part = n - done < want ? n - done : want;
            memcpy(c->buffer + c->bufferFill, data + done, part);
            c->bufferFill += part;
            done += part;
            if (c->bufferFill == (c->region == Region::header ? 64u : 128u)) {
                c->bufferFill = 0;
                if (c->region == Region::header) {
                    check_header(c);
                } else {
                    check_entry(c);
                }
            }
        }
    } else if (c->region == Region::item && c->sink.data && c->sink.data(c->user, &c->item, data, n)) {
        sink_failed(c, "the data");
    }
    c->pos += n;
    return n;
}

// The slot of `entry` (whose record says offset and size) in the sorted slots.
size_t slot_index(const Context* c, uint64_t offset, uint64_t size, uint32_t entry) {
    const Slot key{offset, size, entry, 0};
    size_t low = 0, high = static_cast<size_t>(c->entryCount);
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const Slot& s = c->slots[mid];
        const bool before = s.offset != key.offset ? s.offset < key.offset
                            : s.size != key.size   ? s.size < key.size
                                                   : s.entry < key.entry;
        if (before) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

bool bytes_are(Text hex, const char* bytes, size_t size) {
    unsigned char decoded[32];
    size_t n = 0;
    return hex_decode(hex, decoded, sizeof decoded, &n) && n == size && memcmp(decoded, bytes, n) == 0;
}

}  // namespace

}  // namespace fwv

using namespace fwv;

extern "C" {

int fwverify_push(fwverify_ctx* ctx, const void* data, size_t size) {
    Context* c = context_of(ctx);
    if (!c) return FWVERIFY_MISUSE;
    if (c->status) return c->status;
    if (c->stage != Stage::streaming) return fail(c, FWVERIFY_MISUSE, "fwverify_push called out of order");
    if (!data && size) return fail(c, FWVERIFY_MISUSE, "no image bytes");
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (c->region == Region::none) {
        c->pos = 0;
        c->entryCursor = c->entryLines;
        c->gapCursor = c->gapLines;
        if (const int status = start_region(c, Region::header, 64, c->headerSha)) return status;
    }
    while (size > 0 && c->status == 0) {
        if (c->region == Region::end) {
            return fail(c, FWVERIFY_MISMATCH, "the stream runs past the signed image size of %llu bytes",
                        static_cast<unsigned long long>(c->imageSize));
        }
        const size_t n = take(c, p, size);
        p += n;
        size -= n;
        if (c->status == 0 && c->pos == c->regionEnd) end_region(c);
    }
    return c->status;
}

int fwverify_finish(fwverify_ctx* ctx) {
    Context* c = context_of(ctx);
    if (!c) return FWVERIFY_MISUSE;
    if (c->status) return c->status;
    if (c->stage != Stage::streaming) return fail(c, FWVERIFY_MISUSE, "fwverify_finish called out of order");
    if (c->region != Region::end) {
        return fail(c, FWVERIFY_MISMATCH, "the stream ends after %llu bytes, the signed image has %llu",
                    static_cast<unsigned long long>(c->pos), static_cast<unsigned long long>(c->imageSize));
    }
    c->stage = Stage::done;
    return 0;
}

int fwverify_find_item(const fwverify_ctx* ctx, const char* mainType, size_t mainSize, const char* subType,
                       size_t subSize, fwverify_item* item) {
    const Context* c = context_of(ctx);
    if (!c || (c->stage != Stage::streaming && c->stage != Stage::done) || !item) return 0;
    Text rest = c->entryLines, line;
    for (uint32_t i = 0; next_line(&rest, &line); ++i) {
        EntryRecord r;
        parse_entry_line(line, i, &r);
        if (!bytes_are(r.mainHex, mainType, mainSize) || !bytes_are(r.subHex, subType, subSize)) continue;
        size_t at = slot_index(c, r.offset, r.size, i);
        // The first entry of the same data is the one the sink sees it for.
        while (r.size != 0 && at > 0 && c->slots[at - 1].offset == r.offset && c->slots[at - 1].size == r.size) --at;
        fill_item(c, c->slots[slot_index(c, r.offset, r.size, i)], c->slots[at].entry, item);
        return 1;
    }
    return 0;
}

void fwverify_abort(fwverify_ctx* ctx, int status, const char* reason) {
    Context* c = context_of(ctx);
    if (!c || c->status) return;
    fail(c, status ? status : FWVERIFY_MISUSE, "%s", reason ? reason : "stopped by the caller");
}

}  // extern "C"
