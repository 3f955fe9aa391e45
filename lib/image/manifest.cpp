// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The manifest of an image: made from the image (every span hashed once, several at once) and
// compared, record by record, with a manifest that was signed.
#include "image/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

#include "base/progress.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "image/openssl_owner.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

std::string hex_text(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::optional<std::string> hex_bytes(std::string_view hex) {
    const auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

void read_on_pool(WorkPool& pool, const std::vector<uint64_t>& sizes,
                  const std::function<void(size_t, DataReader&)>& job) {
    // The largest first, so that one long span does not start last and run alone at the end.
    std::vector<size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    for (size_t i : order) {
        pool.submit([&job, i] {
            thread_local DataReader reader;
            job(i, reader);
        });
    }
    pool.wait();
}

// ---------------------------------------------------------------------------------------------
// Making the manifest.

namespace {

using Span = ItemSpan;

struct SpanDigest {
    explicit SpanDigest(Span s = {}) : span(s) {}
    Span span;
    uint8_t sha256[32] = {};
    std::string error;        // empty when hashed
    bool unreadable = false;  // the error is a failed read, not a file that ended early
};

// SHA-256 of a span of the file, its holes hashed as the zeros they read as. false with the reason.
bool sha256_span(const EVP_MD* md, int fd, DataReader& reader, SpanDigest* d) {
    const Span& span = d->span;
    std::string* error = &d->error;
    d->unreadable = true;
    if (!reader.ok()) {
        *error = "not enough memory";
        return false;
    }
    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
        *error = "SHA-256 failed (" + openssl_error() + ")";
        return false;
    }
    static const uint8_t kZeros[64 << 10] = {};
    bool hashed = true;
    const bool read = reader.read(
        fd, span.offset, span.offset + span.size,
        [&](uint64_t, const uint8_t* data, size_t n) {
            hashed = EVP_DigestUpdate(ctx.get(), data, n) == 1;
            progress_add(n);
            return hashed;
        },
        [&](uint64_t, uint64_t n) {
            progress_add(n);
            for (uint64_t left = n; left > 0 && hashed; left -= std::min<uint64_t>(left, sizeof kZeros)) {
                hashed = EVP_DigestUpdate(ctx.get(), kZeros, std::min<uint64_t>(left, sizeof kZeros)) == 1;
            }
            return hashed;
        });
    unsigned int length = 0;
    if (read && hashed && EVP_DigestFinal_ex(ctx.get(), d->sha256, &length) == 1 && length == 32) return true;
    *error = !hashed || read ? "SHA-256 failed (" + openssl_error() + ")" : std::string(reader.failure().text());
    d->unreadable = !hashed || read || reader.failure().kind == ReadFailure::read_error;
    return false;
}

std::string entry_name(uint32_t index, std::string_view mainType, std::string_view subType) {
    return "entry " + std::to_string(index) + " [" + shown(mainType) + ", " + shown(subType) + "]";
}

// The stretches of [0, fileSize) that no region covers.
std::vector<Span> gaps_between(std::vector<Span> regions, uint64_t fileSize) {
    std::sort(regions.begin(), regions.end());
    std::vector<Span> gaps;
    uint64_t at = 0;
    for (const Span& r : regions) {
        if (r.size == 0) continue;
        if (r.offset > at) gaps.push_back({at, r.offset - at});
        at = std::max(at, r.offset + r.size);
    }
    if (at < fileSize) gaps.push_back({at, fileSize - at});
    return gaps;
}

std::string sha_hex(const SpanDigest& d) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(d.sha256), sizeof d.sha256));
}

std::string format_manifest(const _VoraFirmwareImg_s& h, const ItemTable& t, const std::vector<SpanDigest>& d,
                            const std::map<Span, size_t>& spanIndex, size_t firstSpan, size_t firstGap) {
    std::string text = kManifestFirstLine;
    const uint64_t tableBytes = uint64_t{t.size()} * VORA_ITEM_SIZE;
    text += text_printf("image size=%" PRIu64 " crc32=0x%08" PRIx32 "\n", t.file_size(), h.crc);
    text += text_printf("header bytes=0+%zu sha256=%s\n", VORA_HEADER_SIZE, sha_hex(d[0]).c_str());
    text += text_printf("table bytes=%zu+%" PRIu64 " entries=%" PRIu32 " sha256=%s\n", VORA_HEADER_SIZE, tableBytes,
                        t.size(), sha_hex(d[1]).c_str());
    for (uint32_t i = 0; i < t.size(); ++i) {
        const _VoraFirmwareItem_s& e = t[i];
        const size_t job = firstSpan + spanIndex.at(item_span(e));
        const std::string shares = e.isBackupItem ? std::to_string(e.backupItemId) : "-";
        // The types in hexadecimal: they may hold any bytes, and no escape is needed to tell two apart.
        text += "entry " + std::to_string(i) + " id=" + std::to_string(e.itemId) +
                " main=" + hex_text(type_text(e.mainType)) + " sub=" + hex_text(type_text(e.subType));
        text += text_printf(" bytes=%" PRIu64 "+%" PRIu64 " sparse=%s shares=%s digest-record=%s sha256=%s\n",
                            e.dataOffset, e.itemSize, e.fileType == VORA_FILETYPE_SPARSE ? "yes" : "no", shares.c_str(),
                            is_verify_entry(e) ? "yes" : "no", sha_hex(d[job]).c_str());
    }
    for (size_t g = firstGap; g < d.size(); ++g) {
        text += text_printf("gap %" PRIu64 "+%" PRIu64 " sha256=%s\n", d[g].span.offset, d[g].span.size,
                            sha_hex(d[g]).c_str());
    }
    return text;
}

}  // namespace

ItemSpan item_span(const _VoraFirmwareItem_s& e) { return {e.itemSize ? e.dataOffset : 0, e.itemSize}; }

bool distinct_item_spans(const ItemTable& table, std::map<ItemSpan, size_t>* index, std::string* error) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < table.size(); ++i) {
        const _VoraFirmwareItem_s& e = table[i];
        if (e.itemSize != 0 && !table.inside_file(e)) {
            *error =
                entry_name(i, type_text(e.mainType), type_text(e.subType)) + " has its data past the end of the file";
            return false;
        }
        if (index->try_emplace(item_span(e), index->size()).second) total += e.itemSize;
    }
    if (total > table.file_size()) {
        *error = "the items' data overlap (together they are longer than the file)";
        return false;
    }
    return true;
}

std::string stream_layout_fault(const std::map<ItemSpan, size_t>& spans, uint64_t tableEnd) {
    uint64_t covered = tableEnd;
    for (const auto& [span, index] : spans) {
        if (span.size == 0) continue;
        const std::string where = "the data at " + std::to_string(span.offset) + "+" + std::to_string(span.size);
        if (span.offset < tableEnd) return where + " lies inside the header or the item table";
        if (span.offset < covered) return where + " overlaps other data without being the same bytes";
        covered = span.offset + span.size;
    }
    return "";
}

bool make_manifest(int fd, WorkPool& pool, std::string* text, std::string* error, ManifestFailure* failure,
                   std::string* layoutFault) {
    ManifestFailure ignored;
    if (!failure) failure = &ignored;
    *failure = ManifestFailure::unreadable;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    _VoraFirmwareImg_s header{};
    ItemTable table;
    std::map<Span, size_t> spanIndex;
    if (!read_image_table(fd, &header, &table, error) || !distinct_item_spans(table, &spanIndex, error)) {
        const bool readFailed =
            table.failure() == ItemTable::Failure::read && table.read_failure().kind == ReadFailure::read_error;
        if (!readFailed) *failure = ManifestFailure::not_an_image;
        return false;
    }

    // Jobs: the header, the table, each distinct span, each gap.
    const uint64_t tableBytes = uint64_t{table.size()} * VORA_ITEM_SIZE;
    if (layoutFault) *layoutFault = stream_layout_fault(spanIndex, VORA_HEADER_SIZE + tableBytes);
    std::vector<SpanDigest> digests = {SpanDigest({0, VORA_HEADER_SIZE}), SpanDigest({VORA_HEADER_SIZE, tableBytes})};
    const size_t firstSpan = digests.size();
    digests.resize(firstSpan + spanIndex.size());
    std::vector<Span> regions = {digests[0].span, digests[1].span};
    for (const auto& [span, i] : spanIndex) {
        digests[firstSpan + i].span = span;
        regions.push_back(span);
    }
    const size_t firstGap = digests.size();
    for (const Span& gap : gaps_between(std::move(regions), fileSize)) digests.emplace_back(gap);

    EvpMd md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        *error = "SHA-256 failed (" + openssl_error() + ")";
        return false;
    }
    // Small spans are hashed in batches: a job on the pool costs a hand-over between threads that
    // a span of a few bytes does not pay back (an image of 240 000 one-byte items, each with its
    // gap, spent most of its time in those hand-overs).
    std::vector<std::vector<size_t>> batches;
    std::vector<uint64_t> sizes;
    constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
    constexpr size_t kBatchSpans = 4096;
    for (size_t i = 0; i < digests.size(); ++i) {
        const uint64_t size = digests[i].span.size;
        if (size >= kBatchBytes || batches.empty() || sizes.back() >= kBatchBytes ||
            batches.back().size() >= kBatchSpans) {
            batches.emplace_back();
            sizes.push_back(0);
        }
        batches.back().push_back(i);
        sizes.back() += size;
    }
    read_on_pool(pool, sizes, [&](size_t b, DataReader& reader) {
        for (size_t i : batches[b]) sha256_span(md.get(), fd, reader, &digests[i]);
    });
    for (const SpanDigest& d : digests) {
        if (!d.error.empty()) {
            *error = d.error;
            if (!d.unreadable) *failure = ManifestFailure::not_an_image;
            return false;
        }
    }
    DataReader sizeCheck;
    if (!sizeCheck.check_size(fd, fileSize)) {
        *error = sizeCheck.failure().text();
        if (sizeCheck.failure().kind != ReadFailure::read_error) *failure = ManifestFailure::not_an_image;
        return false;
    }
    *text = format_manifest(header, table, digests, spanIndex, firstSpan, firstGap);
    return true;
}

static_assert(kLimitHeaderBytes == VORA_HEADER_SIZE && kLimitEntryBytes == VORA_ITEM_SIZE &&
                  kLimitTypeBytes == VORA_TYPE_LEN,
              "the signature file's bound is made of the image format's sizes");

// ---------------------------------------------------------------------------------------------
// Signed attributes.

bool attribute_name_valid(std::string_view name) {
    if (name.empty() || name.size() > kAttributeNameMax || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
}

std::optional<uint64_t> decimal_number(std::string_view text) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string attribute_fault(std::string_view name, std::string_view value) {
    if (!attribute_name_valid(name)) return "not an attribute name (a to z, then up to 31 of a-z 0-9 _ . -)";
    if (value.size() > kAttributeValueMax)
        return "a value longer than " + std::to_string(kAttributeValueMax) + " bytes";
    if (name == kAttributeCompatible && value.empty()) return "an empty compatible string";
    if (name == kAttributeVersion && !decimal_number(value)) {
        return "a version that is not a decimal number from 0 to 18446744073709551615 (no sign, no leading zero)";
    }
    return "";
}

std::string manifest_with_attributes(std::string_view manifest, const Attributes& attributes) {
    const size_t first = std::strlen(kManifestFirstLine);
    std::string text(manifest.substr(0, first));
    for (const auto& [name, value] : attributes) text += "attr " + name + "=" + hex_text(value) + "\n";
    text.append(manifest.substr(std::min(first, manifest.size())));
    return text;
}

bool split_attributes(std::string_view manifest, Attributes* attributes, size_t* recordsAt, std::string* error) {
    const size_t first = std::strlen(kManifestFirstLine);
    attributes->clear();
    if (manifest.substr(0, first) != kManifestFirstLine) {
        *error = "it does not begin with \"fwpack-manifest 1\"";
        return false;
    }
    size_t at = first;
    for (size_t line = 2; manifest.substr(at, 5) == "attr "; ++line) {
        const size_t end = manifest.find('\n', at);
        const std::string_view body = manifest.substr(at + 5, end == std::string_view::npos ? 0 : end - at - 5);
        const size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        const std::optional<std::string> value =
            eq == std::string_view::npos ? std::nullopt : hex_bytes(body.substr(eq + 1));
        const char* fault = nullptr;
        if (end == std::string_view::npos || !value || !attribute_name_valid(name)) {
            fault = "is not \"attr\", a name, \"=\" and lowercase hex digits";
        } else if (value->size() > kAttributeValueMax) {
            fault = "holds a value longer than 1024 bytes";
        } else if (!attributes->empty() && std::string_view(attributes->rbegin()->first) >= name) {
            fault = "repeats an attribute or is out of order";
        } else if (attributes->size() == kAttributesMax) {
            fault = "is one attribute too many (at most 64)";
        } else if (!attribute_fault(name, *value).empty()) {
            fault = name == kAttributeCompatible ? "holds an empty compatible string"
                                                 : "holds a version that is not a number";
        }
        if (fault) {
            *error = "line " + std::to_string(line) + " " + fault;
            return false;
        }
        attributes->emplace_hint(attributes->end(), std::string(name), *value);
        at = end + 1;
    }
    *recordsAt = at;
    return true;
}

bool same_records(std::string_view signedManifest, size_t recordsAt, std::string_view imageManifest) {
    const size_t first = std::strlen(kManifestFirstLine);
    return imageManifest.size() >= first && signedManifest.substr(0, first) == imageManifest.substr(0, first) &&
           signedManifest.substr(recordsAt) == imageManifest.substr(first);
}

// ---------------------------------------------------------------------------------------------
// Comparing two manifests.

namespace {

// One line: its kind, the word after it for an entry or a gap, and its name=value fields in order.
struct Record {
    std::string key;  // kind, or kind and second word
    std::string kind, second;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;

    const std::string* field(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return &f.second;
        return nullptr;
    }
};

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (size_t p = 0;;) {
        const size_t q = line.find(' ', p);
        words.push_back(line.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
        if (q == std::string_view::npos) return words;
        p = q + 1;
    }
}

// Whether `line` is a record as manifests are read: a known kind, for an entry or a gap a second
// word without '=', then NAME=VALUE words (NAME not empty), one space between words.
bool record_form(std::string_view line) {
    static const char* const kKinds[] = {"image", "header", "table", "entry", "gap"};
    size_t space = line.find(' ');
    const std::string_view kind = line.substr(0, space);
    if (std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return kind == k; })) return false;
    bool second = kind == "entry" || kind == "gap";
    if (second && space == std::string_view::npos) return false;
    while (space != std::string_view::npos) {
        const size_t next = line.find(' ', space + 1);
        const std::string_view word =
            line.substr(space + 1, next == std::string_view::npos ? std::string_view::npos : next - space - 1);
        const size_t eq = word.find('=');
        if (second ? word.empty() || eq != std::string_view::npos : eq == std::string_view::npos || eq == 0) {
            return false;
        }
        second = false;
        space = next;
    }
    return true;
}

bool parse_record(std::string_view line, Record* r) {
    if (!record_form(line)) return false;
    const std::vector<std::string_view> words = words_of(line);
    r->kind = std::string(words[0]);
    size_t next = 1;
    r->key = r->kind;
    if (r->kind == "entry" || r->kind == "gap") {
        r->second = std::string(words[1]);
        r->key += " " + r->second;
        next = 2;
    }
    for (size_t i = next; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        r->fields.emplace_back(std::string(words[i].substr(0, eq)), std::string(words[i].substr(eq + 1)));
    }
    r->line = std::string(line);
    return true;
}

// Each record of a manifest, in order, handed to `take`; false (with the line number) when a line
// is not one. One record at a time, so that a long manifest is not held twice over. A record
// repeated is read as it stands: no image has its records twice, so such a manifest matches none.
bool for_each_record(std::string_view text, const std::function<void(Record&&)>& take, std::string* error) {
    const size_t first = std::strlen(kManifestFirstLine);
    if (text.substr(0, first) != kManifestFirstLine || text.empty() || text.back() != '\n') {
        *error = "it does not begin with \"fwpack-manifest 1\" or does not end with a line end";
        return false;
    }
    size_t number = 1, p = first;
    // The attribute lines are not records.
    for (; text.substr(p, 5) == "attr "; ++number) p = text.find('\n', p) + 1;
    for (; p < text.size(); ++number) {
        const size_t end = text.find('\n', p);
        Record r;
        if (!parse_record(text.substr(p, end - p), &r)) {
            *error = "line " + std::to_string(number + 1) + " is not a manifest record";
            return false;
        }
        take(std::move(r));
        p = end + 1;
    }
    return true;
}

bool parse_records(std::string_view text, std::vector<Record>* records, std::string* error) {
    return for_each_record(
        text, [records](Record&& r) { records->push_back(std::move(r)); }, error);
}

// "A+B" as two numbers (0 and 0 when it is not that).
void parse_bytes(const std::string* text, uint64_t* offset, uint64_t* size) {
    if (!text || std::sscanf(text->c_str(), "%" SCNu64 "+%" SCNu64, offset, size) != 2) *offset = *size = 0;
}

std::string type_of(const Record& r, const char* name) {
    const std::string* hex = r.field(name);
    const std::optional<std::string> bytes = hex ? hex_bytes(*hex) : std::nullopt;
    return bytes ? *bytes : std::string(hex ? *hex : "");
}

// The text cut to its first `most` bytes, with "..." when it was longer.
std::string clipped(std::string_view text, size_t most) {
    return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

// The record as it is shown; the values of a signed record are cut to the lengths a manifest made
// of an image has.
ManifestCheck check_of(const Record& r) {
    ManifestCheck c;
    c.kind = r.kind;
    if (const std::string* sha = r.field("sha256")) c.sha256 = clipped(*sha, 64);
    char what[96];
    if (r.kind == "image") {
        c.size = r.field("size") ? std::strtoull(r.field("size")->c_str(), nullptr, 10) : 0;
        if (const std::string* crc = r.field("crc32")) c.crc32 = clipped(*crc, 10);
        c.what = "image " + std::to_string(c.size) + " bytes";
        return c;
    }
    if (r.kind == "gap") {
        parse_bytes(&r.second, &c.offset, &c.size);
        std::snprintf(what, sizeof what, "gap at %" PRIu64 " %" PRIu64 " bytes", c.offset, c.size);
        c.what = what;
        return c;
    }
    parse_bytes(r.field("bytes"), &c.offset, &c.size);
    if (r.kind == "header") {
        c.what = "header " + std::to_string(c.size) + " bytes";
    } else if (r.kind == "table") {
        c.what = "item table " + std::to_string(c.size) + " bytes";
    } else {
        c.entry = static_cast<uint32_t>(std::strtoul(r.second.c_str(), nullptr, 10));
        c.mainType = clipped(type_of(r, "main"), VORA_TYPE_LEN);
        c.subType = clipped(type_of(r, "sub"), VORA_TYPE_LEN);
        c.what = entry_name(c.entry, c.mainType, c.subType) + " " + std::to_string(c.size) + " bytes";
    }
    return c;
}

// What differs between the signed record and the image's, field by field. Whatever the signed
// record holds is shown escaped and cut short: it may hold any bytes, in any length.
std::string differences(const Record& signedRecord, const Record& imageRecord) {
    std::string reason;
    const auto value_shown = [](const std::string& name, const std::string& v) {
        const std::optional<std::string> bytes = name == "main" || name == "sub" ? hex_bytes(v) : std::nullopt;
        return bytes ? "\"" + shown(clipped(*bytes, VORA_TYPE_LEN)) + "\"" : shown(clipped(v, 80));
    };
    const auto add = [&](const std::string& name, const std::string* inImage, const std::string* inSigned) {
        if (inImage && inSigned && *inImage == *inSigned) return;
        if (!reason.empty()) reason += "; ";
        reason += shown(clipped(name, 32)) + " " + (inImage ? value_shown(name, *inImage) : "(none)") +
                  ", the manifest says " + (inSigned ? value_shown(name, *inSigned) : "(none)");
    };
    for (const auto& [name, value] : signedRecord.fields) add(name, imageRecord.field(name), &value);
    for (const auto& [name, value] : imageRecord.fields) {
        if (!signedRecord.field(name)) add(name, &value, nullptr);
    }
    return reason.empty() ? "the record differs from the manifest's" : reason;
}

}  // namespace

bool compare_manifests(std::string_view signedText, std::string_view imageText, std::vector<ManifestCheck>* checks,
                       std::string* error) {
    std::vector<Record> signedRecords, imageRecords;
    if (!parse_records(signedText, &signedRecords, error)) return false;
    if (!parse_records(imageText, &imageRecords, error)) {
        *error = "the image's own manifest: " + *error;
        return false;
    }
    std::map<std::string, const Record*> inImage;
    for (const Record& r : imageRecords) inImage.emplace(r.key, &r);
    for (const Record& s : signedRecords) {
        ManifestCheck c = check_of(s);
        const auto found = inImage.find(s.key);
        if (found == inImage.end()) {
            c.reason = "in the manifest, not in the image";
        } else {
            c.ok = found->second->line == s.line;
            if (!c.ok) c.reason = differences(s, *found->second);
            inImage.erase(found);
        }
        checks->push_back(std::move(c));
    }
    for (const Record& r : imageRecords) {
        if (!inImage.count(r.key)) continue;
        ManifestCheck c = check_of(r);
        c.sha256.clear();
        c.reason = "in the image, not in the manifest";
        checks->push_back(std::move(c));
    }
    return true;
}

bool manifest_records(std::string_view text, std::vector<ManifestCheck>* records, std::string* error) {
    if (text.empty()) {
        *error = "it is empty";
        return false;
    }
    return for_each_record(
        text, [records](Record&& r) { records->push_back(check_of(r)); }, error);
}

bool records_well_formed(std::string_view manifest, size_t recordsAt, std::string* error) {
    size_t number = static_cast<size_t>(std::count(manifest.begin(), manifest.begin() + recordsAt, '\n')) + 1;
    for (size_t p = recordsAt; p < manifest.size(); ++number) {
        const size_t end = manifest.find('\n', p);
        if (end == std::string_view::npos || !record_form(manifest.substr(p, end - p))) {
            *error = "line " + std::to_string(number) + " is not a manifest record";
            return false;
        }
        p = end + 1;
    }
    return true;
}
