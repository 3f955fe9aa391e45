// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signature file and its manifest, read in place: the file's framing, then, once a trusted
// key's signature over the manifest checked, the manifest's records as fwpack reads them (a file
// that departs from them is refused as a whole) and the signed attributes, and then the strict
// reading the stream needs: records in the one form and order an image's manifest has, and a
// layout in which every byte of the image lies in exactly one region.
#include <string.h>

#include "fwverify/fwverify_internal.h"

namespace fwv {

bool next_line(Text* rest, Text* line) {
    const void* end = memchr(rest->p, '\n', rest->n);
    if (!end) return false;
    const size_t n = static_cast<size_t>(static_cast<const char*>(end) - rest->p);
    *line = {rest->p, n};
    rest->p += n + 1;
    rest->n -= n + 1;
    return true;
}

bool text_is(Text t, const char* literal) { return t.n == strlen(literal) && memcmp(t.p, literal, t.n) == 0; }

bool starts_with(Text t, const char* literal) {
    const size_t n = strlen(literal);
    return t.n >= n && memcmp(t.p, literal, n) == 0;
}

namespace {

int nibble(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

}  // namespace

bool hex_decode(Text hex, unsigned char* out, size_t capacity, size_t* size) {
    if (hex.n % 2 || hex.n / 2 > capacity) return false;
    for (size_t i = 0; i < hex.n; i += 2) {
        const int high = nibble(hex.p[i]), low = nibble(hex.p[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    *size = hex.n / 2;
    return true;
}

bool decimal(Text t, uint64_t* value) {
    if (t.n == 0 || t.n > 20 || (t.p[0] == '0' && t.n > 1)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < t.n; ++i) {
        if (t.p[i] < '0' || t.p[i] > '9') return false;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(t.p[i] - '0'), &v)) {
            return false;
        }
    }
    *value = v;
    return true;
}

namespace {

// Reads one record line field by field; the first mismatch sticks.
struct Scan {
    Text t;
    size_t at = 0;
    bool ok = true;

    void literal(const char* s) {
        const size_t n = strlen(s);
        if (ok && t.n - at >= n && memcmp(t.p + at, s, n) == 0) {
            at += n;
        } else {
            ok = false;
        }
    }
    Text run(bool (*in)(char)) {
        const size_t from = at;
        while (at < t.n && in(t.p[at])) ++at;
        return {t.p + from, at - from};
    }
    uint64_t number(uint64_t most = UINT64_MAX) {
        uint64_t v = 0;
        if (!decimal(run([](char c) { return c >= '0' && c <= '9'; }), &v) || v > most) ok = false;
        return v;
    }
    Text hex(size_t most) {
        const Text h = run([](char c) { return nibble(c) >= 0; });
        if (h.n % 2 || h.n > most) ok = false;
        return h;
    }
    bool yes_no() {
        if (ok && t.n - at >= 3 && memcmp(t.p + at, "yes", 3) == 0) {
            at += 3;
            return true;
        }
        literal("no");
        return false;
    }
    bool done() const { return ok && at == t.n; }
};

// A type as the manifest gives it: at most 32 bytes, none of them NUL (a type ends at its first).
bool type_hex(Text hex) {
    unsigned char bytes[32];
    size_t n = 0;
    return hex_decode(hex, bytes, sizeof bytes, &n) && !memchr(bytes, 0, n);
}

constexpr char kVerifyHex[] = "564552494659";  // "VERIFY"

bool sha_of(Text hex, unsigned char out[32]) {
    size_t n = 0;
    return hex.n == 64 && hex_decode(hex, out, 32, &n);
}

bool image_line(Text line, uint64_t* size, uint32_t* crc) {
    Scan s{line};
    s.literal("image size=");
    *size = s.number();
    s.literal(" crc32=0x");
    const Text digits = s.hex(8);
    unsigned char bytes[4];
    size_t n = 0;
    if (!s.done() || digits.n != 8 || !hex_decode(digits, bytes, 4, &n)) return false;
    *crc = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    return true;
}

bool header_line(Text line, unsigned char sha[32]) {
    Scan s{line};
    s.literal("header bytes=0+64 sha256=");
    const Text hex = s.hex(64);
    return s.done() && sha_of(hex, sha);
}

bool table_line(Text line, uint64_t* entries, unsigned char sha[32]) {
    Scan s{line};
    s.literal("table bytes=64+");
    const uint64_t bytes = s.number();
    s.literal(" entries=");
    *entries = s.number(UINT32_MAX);
    s.literal(" sha256=");
    const Text hex = s.hex(64);
    return s.done() && bytes == *entries * 128 && sha_of(hex, sha);
}

}  // namespace

bool parse_entry_line(Text line, uint64_t index, EntryRecord* r) {
    Scan s{line};
    s.literal("entry ");
    const uint64_t at = s.number();
    s.literal(" id=");
    r->id = s.number(UINT32_MAX);
    s.literal(" main=");
    r->mainHex = s.hex(64);
    s.literal(" sub=");
    r->subHex = s.hex(64);
    s.literal(" bytes=");
    r->offset = s.number();
    s.literal("+");
    r->size = s.number();
    s.literal(" sparse=");
    r->sparse = s.yes_no();
    s.literal(" shares=");
    if (s.ok && s.at < line.n && line.p[s.at] == '-') {
        ++s.at;
        r->shares = -1;
    } else {
        r->shares = static_cast<int64_t>(s.number(UINT16_MAX));
    }
    s.literal(" digest-record=");
    r->digest = s.yes_no();
    s.literal(" sha256=");
    r->sha256Hex = s.hex(64);
    // The digest-record flag is what the main type says: a record that says otherwise names no image.
    return s.done() && at == index && r->sha256Hex.n == 64 && type_hex(r->mainHex) && type_hex(r->subHex) &&
           r->digest == text_is(r->mainHex, kVerifyHex);
}

bool parse_gap_line(Text line, uint64_t* offset, uint64_t* size, Text* sha256Hex) {
    Scan s{line};
    s.literal("gap ");
    *offset = s.number();
    s.literal("+");
    *size = s.number();
    s.literal(" sha256=");
    *sha256Hex = s.hex(64);
    return s.done() && sha256Hex->n == 64 && *size > 0;
}

namespace {

constexpr char kFirstLine[] = "fwpack-signatures 1";
constexpr char kManifestFirstLine[] = "fwpack-manifest 1";

// A record as fwpack reads one: a known kind, for an entry or a gap a second word without '=',
// then NAME=VALUE words, single spaces between.
bool record_line(Text line) {
    static const char* const kKinds[] = {"image", "header", "table", "entry", "gap"};
    const char* end = line.p + line.n;
    const char* word = line.p;
    const char* space = static_cast<const char*>(memchr(word, ' ', line.n));
    const Text kind{word, static_cast<size_t>((space ? space : end) - word)};
    bool known = false;
    for (const char* k : kKinds) known = known || text_is(kind, k);
    if (!known) return false;
    bool second = text_is(kind, "entry") || text_is(kind, "gap");
    if (second && !space) return false;
    while (space) {
        word = space + 1;
        space = static_cast<const char*>(memchr(word, ' ', static_cast<size_t>(end - word)));
        const Text w{word, static_cast<size_t>((space ? space : end) - word)};
        const char* eq = static_cast<const char*>(memchr(w.p, '=', w.n));
        if (second ? (w.n == 0 || eq) : (!eq || eq == w.p)) return false;
        second = false;
    }
    return true;
}

// "attr NAME=HEX": NAME [a-z][a-z0-9_.-]{0,31}, HEX 0 to 1024 bytes.
bool attribute_line(Text line, Text* name, Text* hex) {
    if (!starts_with(line, "attr ")) return false;
    const Text rest{line.p + 5, line.n - 5};
    const char* eq = static_cast<const char*>(memchr(rest.p, '=', rest.n));
    if (!eq) return false;
    *name = {rest.p, static_cast<size_t>(eq - rest.p)};
    *hex = {eq + 1, rest.n - name->n - 1};
    if (name->n < 1 || name->n > 32 || name->p[0] < 'a' || name->p[0] > 'z') return false;
    for (size_t i = 1; i < name->n; ++i) {
        const char c = name->p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) return false;
    }
    if (hex->n % 2 || hex->n > 2048) return false;
    for (size_t i = 0; i < hex->n; ++i)
        if (nibble(hex->p[i]) < 0) return false;
    return true;
}

// Bytewise order of two names: negative, zero or positive.
int compare_names(Text a, Text b) {
    const int c = memcmp(a.p, b.p, a.n < b.n ? a.n : b.n);
    return c != 0 ? c : a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
}

// The two attributes with a meaning: `compatible` non-empty, `version` a counter.
bool attribute_value_ok(Text name, Text hex) {
    if (text_is(name, "compatible")) return hex.n > 0;
    if (!text_is(name, "version")) return true;
    char digits[40];
    size_t n = 0;
    uint64_t v = 0;
    return hex_decode(hex, reinterpret_cast<unsigned char*>(digits), sizeof digits, &n) && decimal({digits, n}, &v);
}

// The attribute lines after the manifest's first line; the rest from the first other line on.
int read_attributes(Context* c, Text* rest) {
    c->attributes = {rest->p, 0};
    Text previous{};
    for (size_t number = 2;; ++number) {
        Text probe = *rest, line, name, hex;
        if (!next_line(&probe, &line) || !starts_with(line, "attr")) return 0;
        if (!attribute_line(line, &name, &hex)) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest's line %zu is not an attribute (attr NAME=HEX)",
                        number);
        }
        if (c->attributeCount > 0 && compare_names(previous, name) >= 0) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE,
                        "its manifest's attribute on line %zu repeats a name or is out of order", number);
        }
        if (!attribute_value_ok(name, hex)) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE,
                        "its manifest's attribute %.*s on line %zu has a value that is not one",
                        static_cast<int>(name.n), name.p, number);
        }
        if (c->attributeCount == kMaxAttributes) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest holds more than %zu attributes", kMaxAttributes);
        }
        previous = name;
        ++c->attributeCount;
        c->attributes.n = static_cast<size_t>(probe.p - c->attributes.p);
        *rest = probe;
    }
}

// "signature ALGORITHM key=ID HEX"
bool signature_line(Text line) {
    static const char* const kAlgorithms[] = {"ed25519 ", "ecdsa-p256-sha256 ", "rsa-pss-sha256 "};
    if (!starts_with(line, "signature ")) return false;
    Text rest{line.p + 10, line.n - 10};
    bool known = false;
    for (const char* a : kAlgorithms) {
        if (!known && starts_with(rest, a)) {
            rest.p += strlen(a);
            rest.n -= strlen(a);
            known = true;
        }
    }
    if (!known || !starts_with(rest, "key=") || rest.n < 4 + 64 + 1 || rest.p[4 + 64] != ' ') return false;
    unsigned char bytes[32];
    size_t n = 0;
    const Text signature{rest.p + 69, rest.n - 69};
    return hex_decode({rest.p + 4, 64}, bytes, sizeof bytes, &n) && signature.n > 0 && signature.n <= 2 * 2048 &&
           signature.n % 2 == 0 && Scan{signature}.hex(4096).n == signature.n;
}

// The key id of a signature line (64 hex digits after "key=").
Text key_hex(Text line) {
    const char* key = static_cast<const char*>(memchr(line.p + 10, ' ', line.n - 10)) + 5;
    return {key, 64};
}

int read_signature_lines(Context* c) {
    Text rest = c->signatures, line;
    size_t number = 1;
    for (; rest.n > 0; ++number) {
        if (!next_line(&rest, &line) || !signature_line(line)) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE,
                        "signature line %zu is not \"signature\", an algorithm, key= and hex digits", number);
        }
        if (number > kMaxSignatureLines) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "it holds more than %zu signatures", kMaxSignatureLines);
        }
        Text earlier = c->signatures, other;
        for (size_t i = 1; i < number && next_line(&earlier, &other); ++i) {
            if (memcmp(key_hex(other).p, key_hex(line).p, 64) == 0) {
                return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "signature line %zu repeats the key of an earlier one",
                            number);
            }
        }
    }
    return 0;
}

// What a manifest's first records say of its image: its size and its table's entry count (the
// first line, up to 64 attribute lines, then the image, header and table records). false when
// they are not there in their form.
bool manifest_declares(Text rest, uint64_t* imageSize, uint64_t* entries) {
    Text line;
    uint32_t crc = 0;
    unsigned char sha[32];
    if (!next_line(&rest, &line) || !text_is(line, kManifestFirstLine)) return false;
    for (size_t attributes = 0; next_line(&rest, &line) && starts_with(line, "attr "); ++attributes) {
        if (attributes == kMaxAttributes) return false;
    }
    return image_line(line, imageSize, &crc) && next_line(&rest, &line) && header_line(line, sha) &&
           next_line(&rest, &line) && table_line(line, entries, sha);
}

// "manifest N", N the manifest's length in bytes (at most 12 digits, as fwpack reads it).
bool manifest_length_line(Text line, uint64_t* length) {
    return starts_with(line, "manifest ") && line.n <= 9 + 12 && decimal({line.p + 9, line.n - 9}, length);
}

// The entry count the table record names, for the entry memory, read before the signatures are
// checked and believed only that far: 0 when the first records are not an image's (the strict
// reading refuses the manifest then). A count the manifest's length cannot hold is cut to what it
// can: the strict reading refuses it too.
uint64_t entries_named(const Context* c) {
    uint64_t size = 0, entries = 0;
    if (!manifest_declares(c->manifest, &size, &entries)) return 0;
    const uint64_t most = c->manifest.n / 100;  // an entry record is longer than 100 bytes
    return entries < most ? entries : most;
}

}  // namespace

int load_signature_file(Context* c) {
    Text rest = c->file, line;
    uint64_t length = 0;
    if (!next_line(&rest, &line) || !text_is(line, kFirstLine)) {
        return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "it does not begin with \"fwpack-signatures 1\"");
    }
    if (!next_line(&rest, &line) || !manifest_length_line(line, &length) || length > rest.n) {
        return fail(c, FWVERIFY_BAD_SIGNATURE_FILE,
                    "its second line is not \"manifest\" and the length of the manifest that follows");
    }
    c->manifest = {rest.p, static_cast<size_t>(length)};
    c->signatures = {rest.p + length, rest.n - static_cast<size_t>(length)};
    if (length == 0 || c->manifest.p[length - 1] != '\n') {
        return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest does not end with a line end");
    }
    if (length > UINT32_MAX) return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest is longer than 4 GiB");
    if (const int status = read_signature_lines(c)) return status;
    c->entryCount = entries_named(c);
    return 0;
}

// The head: the file's first line and the manifest's length, the manifest's first line, its
// attribute lines at their longest, and the image, header and table records at theirs.
static_assert(20 + 22 + 18 + kMaxAttributes * (5 + 32 + 1 + 2048 + 1) + 49 + 90 + 127 <= FWVERIFY_HEAD_SIZE,
              "FWVERIFY_HEAD_SIZE holds the records that declare the image");

int declared_image(Text head, uint64_t* imageSize, uint64_t* entries) {
    Text line;
    uint64_t length = 0;
    if (!next_line(&head, &line) || !text_is(line, kFirstLine) || !next_line(&head, &line) ||
        !manifest_length_line(line, &length)) {
        return FWVERIFY_BAD_SIGNATURE_FILE;
    }
    if (head.n > length) head.n = static_cast<size_t>(length);
    return manifest_declares(head, imageSize, entries) ? 0 : FWVERIFY_BAD_SIGNATURE_FILE;
}

int read_signed_manifest(Context* c) {
    Text rest = c->manifest, line;
    if (!next_line(&rest, &line) || !text_is(line, kManifestFirstLine)) {
        return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest does not begin with \"fwpack-manifest 1\"");
    }
    if (const int status = read_attributes(c, &rest)) return status;
    c->records = rest;
    for (size_t number = 2 + c->attributeCount; next_line(&rest, &line); ++number) {
        if (!record_line(line)) {
            return fail(c, FWVERIFY_BAD_SIGNATURE_FILE, "its manifest is not one (line %zu is not a manifest record)",
                        number);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The strict reading.

namespace {

// Slots in the order their data lies in the image: by offset, then size, then entry.
bool slot_before(const Slot& a, const Slot& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.size != b.size) return a.size < b.size;
    return a.entry < b.entry;
}

void sift_down(Slot* s, size_t root, size_t n) {
    for (size_t child; (child = 2 * root + 1) < n; root = child) {
        if (child + 1 < n && slot_before(s[child], s[child + 1])) ++child;
        if (!slot_before(s[root], s[child])) return;
        const Slot t = s[root];
        s[root] = s[child];
        s[child] = t;
    }
}

// Heap sort: n log n, in place, whatever the order given.
void sort_slots(Slot* s, size_t n) {
    for (size_t i = n / 2; i-- > 0;) sift_down(s, i, n);
    for (size_t end = n; end-- > 1;) {
        const Slot t = s[0];
        s[0] = s[end];
        s[end] = t;
        sift_down(s, 0, end);
    }
}

Text record_at(const Context* c, uint32_t line) {
    Text rest{c->manifest.p + line, c->manifest.n - line}, record;
    next_line(&rest, &record);
    return record;
}

Text sha_hex_of_slot(const Context* c, const Slot& s) {
    const Text line = record_at(c, s.line);
    return {line.p + line.n - 64, 64};  // an entry record ends with its 64 hex digits
}

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The entry records into the slots (table order), then sorted.
int read_entries(Context* c, Text* rest) {
    c->entryLines = *rest;
    for (uint64_t i = 0; i < c->entryCount; ++i) {
        const uint32_t at = static_cast<uint32_t>(rest->p - c->manifest.p);
        Text line;
        EntryRecord r;
        if (!next_line(rest, &line) || !parse_entry_line(line, i, &r)) {
            return fail(c, FWVERIFY_MISMATCH, "the signed manifest is not an image's (entry record %llu)",
                        static_cast<unsigned long long>(i));
        }
        c->slots[i] = {r.offset, r.size, static_cast<uint32_t>(i), at};
    }
    c->entryLines.n = static_cast<size_t>(rest->p - c->entryLines.p);
    sort_slots(c->slots, static_cast<size_t>(c->entryCount));
    return 0;
}

// The next gap record must be the stretch [from, to).
int expect_gap(Context* c, Text* gaps, uint64_t from, uint64_t to) {
    Text line, sha;
    uint64_t offset = 0, size = 0;
    if (!next_line(gaps, &line) || !parse_gap_line(line, &offset, &size, &sha) || offset != from || size != to - from) {
        return fail(c, FWVERIFY_MISMATCH, "the signed manifest's gap records do not cover the bytes %llu+%llu",
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - from));
    }
    return 0;
}

// Every byte of the image in one region: the header, the table, one distinct span of data (shared
// only whole, by entries of one hash), or one gap; the gap records exactly the stretches left.
int walk_layout(Context* c, uint64_t tableEnd) {
    Text gaps = c->gapLines;
    uint64_t covered = tableEnd;
    const Slot* previous = nullptr;  // the last span with data
    for (size_t i = 0; i < c->entryCount; ++i) {
        const Slot& s = c->slots[i];
        const Text sha = sha_hex_of_slot(c, s);
        if (s.size == 0) {
            if (memcmp(sha.p, kEmptySha, 64) != 0) {
                return fail(c, FWVERIFY_MISMATCH, "the signed manifest gives empty entry %u a hash of data", s.entry);
            }
            continue;
        }
        uint64_t end = 0;
        if (__builtin_add_overflow(s.offset, s.size, &end) || end > c->imageSize || s.offset < tableEnd) {
            return fail(c, FWVERIFY_MISMATCH, "entry %u has its data outside the image's data area", s.entry);
        }
        if (previous && previous->offset == s.offset && previous->size == s.size) {
            if (memcmp(sha_hex_of_slot(c, *previous).p, sha.p, 64) != 0) {
                return fail(c, FWVERIFY_MISMATCH, "entries %u and %u share data but not its hash", previous->entry,
                            s.entry);
            }
            continue;
        }
        if (s.offset < covered) {
            return fail(c, FWVERIFY_MISMATCH, "the data of entry %u overlaps other data or the table", s.entry);
        }
        if (s.offset > covered) {
            if (const int status = expect_gap(c, &gaps, covered, s.offset)) return status;
        }
        covered = end;
        previous = &s;
    }
    if (covered < c->imageSize) {
        if (const int status = expect_gap(c, &gaps, covered, c->imageSize)) return status;
    }
    if (gaps.n != 0) return fail(c, FWVERIFY_MISMATCH, "the signed manifest has records past its last gap");
    return 0;
}

}  // namespace

int check_layout(Context* c) {
    Text rest = c->records, line;
    uint64_t entries = 0;
    if (!next_line(&rest, &line) || !image_line(line, &c->imageSize, &c->crc) || !next_line(&rest, &line) ||
        !header_line(line, c->headerSha) || !next_line(&rest, &line) || !table_line(line, &entries, c->tableSha) ||
        entries != c->entryCount) {
        return fail(c, FWVERIFY_MISMATCH, "the signed manifest is not an image's (its first records)");
    }
    const uint64_t tableEnd = 64 + 128 * entries;
    if (c->imageSize < tableEnd) {
        return fail(c, FWVERIFY_MISMATCH, "the signed image of %llu bytes cannot hold its table",
                    static_cast<unsigned long long>(c->imageSize));
    }
    if (const int status = read_entries(c, &rest)) return status;
    c->gapLines = rest;
    return walk_layout(c, tableEnd);
}

}  // namespace fwv
