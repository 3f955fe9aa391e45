// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Configuration parser: turns the text of an image.cfg into the chain of filelist_t entries hung on
// the decoder record and counts the item table entries the packer has to reserve.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"
#include "image/voraImage.h"

namespace {

constexpr std::string_view kNormalHeader = "[LIST_NORMAL]";
constexpr std::string_view kVerifyHeader = "[LIST_VERIFY]";
constexpr const char* kFileKey = "file=";
constexpr const char* kMainKey = "main_type=";
constexpr const char* kSubKey = "sub_type=";
constexpr size_t kNpos = std::string_view::npos;

// A header that is not in the text counts as lying before its first character.
constexpr int64_t kMissing = -1;

enum CfgList { LIST_INVALID = -1, LIST_NORMAL = 0, LIST_VERIFY = 1 };

// One non-empty line: its bytes without the line end, its offset in the text and its physical
// line number (1-based), which is what messages name, with the name of the file.
struct CfgLine {
    std::string_view bytes;
    size_t offset = 0;
    unsigned long long number = 0;
    const char* file = "";
};

// Reports a fault of the line: "configuration file PATH line N: REASON"; always false.
bool line_fault(const CfgLine& line, const std::string& reason) {
    Failure f = failure("configuration file", line.file, reason);
    f.place = "line " + std::to_string(line.number);
    report(f);
    return false;
}

// Walks the text line by line. LF, CR LF and a lone CR each end one physical line; empty lines
// are counted but not returned. The text is exactly the bytes given: a NUL is an ordinary byte.
struct CfgLineReader {
    std::string_view text;
    const char* file = "";
    size_t pos = 0;
    unsigned long long number = 0;

    bool next(CfgLine* line) {
        while (pos < text.size()) {
            const size_t start = pos;
            size_t end = start;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
            pos = end;
            if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
            ++number;
            if (end > start) {
                line->bytes = text.substr(start, end - start);
                line->offset = start;
                line->number = number;
                line->file = file;
                return true;
            }
        }
        return false;
    }
};

bool is_comment(const CfgLine& line) { return line.bytes.front() == '#'; }

// The first occurrence of each header on a line that is not a comment, so that a comment naming a
// header cannot move the lists.
void locate_headers(std::string_view text, int64_t* normalAt, int64_t* verifyAt) {
    *normalAt = kMissing;
    *verifyAt = kMissing;
    CfgLineReader reader{text};
    CfgLine line;
    while ((*normalAt == kMissing || *verifyAt == kMissing) && reader.next(&line)) {
        if (is_comment(line)) continue;
        if (*normalAt == kMissing) {
            size_t at = line.bytes.find(kNormalHeader);
            if (at != kNpos) *normalAt = static_cast<int64_t>(line.offset + at);
        }
        if (*verifyAt == kMissing) {
            size_t at = line.bytes.find(kVerifyHeader);
            if (at != kNpos) *verifyAt = static_cast<int64_t>(line.offset + at);
        }
    }
}

// The nearest header above position `p` decides; a line above both headers belongs to no list.
CfgList list_of(int64_t p, int64_t normalAt, int64_t verifyAt) {
    if (verifyAt > normalAt) {
        if (normalAt < p && p < verifyAt) return LIST_NORMAL;
        if (p > verifyAt) return LIST_VERIFY;
        return LIST_INVALID;
    }
    if (p > normalAt) return LIST_NORMAL;
    if (verifyAt < p && p < normalAt) return LIST_VERIFY;
    return LIST_INVALID;
}

// Copies the value of `key` (found at `keyAt` on the line) into `field`, a zeroed buffer of
// `capacity` bytes that keeps its terminating NUL. The value is everything between the first double
// quote after the key and the next one on the same line. Reports the fault and returns false when
// the quotes are missing or the value is empty, too long or holds a NUL byte.
bool take_value(const CfgLine& line, size_t keyAt, const char* key, char* field, size_t capacity) {
    const std::string_view rest = line.bytes.substr(keyAt + std::strlen(key));
    const std::string k = key;
    const size_t open = rest.find('"');
    if (open == kNpos) return line_fault(line, k + " has no opening double quote");
    const size_t close = rest.find('"', open + 1);
    if (close == kNpos) return line_fault(line, k + " has no closing double quote");
    const std::string_view value = rest.substr(open + 1, close - open - 1);
    if (value.empty()) return line_fault(line, k + " value is empty");
    if (value.size() > capacity - 1) {
        return line_fault(line, k + " value is longer than " + std::to_string(capacity - 1) + " characters");
    }
    // The fields are C strings: a NUL would silently cut the name or type short.
    if (value.find('\0') != kNpos) return line_fault(line, k + " value contains a NUL byte");
    std::memcpy(field, value.data(), value.size());
    return true;
}

// Fills `entry` (zeroed) from an item line whose "file=" is at `fileAt`. The type keys are searched
// from the start of the line, so the keys may come in any order.
bool parse_item(const CfgLine& line, size_t fileAt, filelist_t* entry) {
    if (!take_value(line, fileAt, kFileKey, entry->file, sizeof entry->file)) return false;
    const size_t mainAt = line.bytes.find(kMainKey);
    if (mainAt == kNpos) return line_fault(line, std::string("item line has no ") + kMainKey);
    if (!take_value(line, mainAt, kMainKey, entry->main_type, sizeof entry->main_type)) return false;
    // Readers take every VERIFY entry for a digest record: such an item would be passed over by
    // the unpacker and lost from the image.cfg it writes.
    if (std::strcmp(entry->main_type, "VERIFY") == 0)
        return line_fault(line, "main_type \"VERIFY\" is kept for digest records");
    const size_t subAt = line.bytes.find(kSubKey);
    if (subAt == kNpos) return line_fault(line, std::string("item line has no ") + kSubKey);
    return take_value(line, subAt, kSubKey, entry->sub_type, sizeof entry->sub_type);
}

// ---------------------------------------------------------------------------------------------
// Repeated type pairs, found in one pass over the chain.

struct Pair {
    std::string_view main, sub;
    bool operator==(const Pair&) const = default;
};

struct PairHash {
    size_t operator()(const Pair& p) const {
        const size_t h = std::hash<std::string_view>()(p.main);
        return h ^ (std::hash<std::string_view>()(p.sub) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    }
};

// 0 when every (main_type, sub_type) pair of the chain is unique, -1 after reporting otherwise. The
// pair reported is the one whose first entry comes first in the chain, which is the pair an
// entry-by-entry comparison of the whole chain would stop at.
int check_repeated_pairs(const filelist_t* head) {
    std::unordered_map<Pair, size_t, PairHash> first;  // each pair's first position in the chain
    const filelist_t* repeated = nullptr;
    size_t repeatedAt = 0, index = 0;
    for (const filelist_t* e = head; e; e = e->next, ++index) {
        const auto [it, added] = first.try_emplace(Pair{e->main_type, e->sub_type}, index);
        if (!added && (!repeated || it->second < repeatedAt)) {
            repeatedAt = it->second;
            repeated = e;
        }
    }
    if (!repeated) return 0;
    report(fixed_failure(text_printf(kRepeatedPair, repeated->main_type, repeated->sub_type)));
    return -1;
}

}  // namespace

namespace {

// What the item lines of a text added to the chain.
struct Parsed {
    size_t accepted = 0;       // entries appended
    int64_t tableEntries = 0;  // the items and the VERIFY entries of the verify-list items
    bool sawItemLine = false;  // any line with "file=" outside comments, in a list or not
};

// Appends an entry to the chain for every item line in a list; -1 at the first line that cannot
// be parsed (reported), after which the chain holds the entries before it.
int parse_items(std::string_view cfg, const char* name, int64_t normalAt, int64_t verifyAt, filelist_t** tail,
                Parsed* parsed) {
    CfgLineReader reader{cfg, name};
    CfgLine line;
    while (reader.next(&line)) {
        if (is_comment(line)) continue;
        const size_t fileAt = line.bytes.find(kFileKey);
        if (fileAt == kNpos) continue;
        parsed->sawItemLine = true;
        const CfgList list = list_of(static_cast<int64_t>(line.offset + fileAt), normalAt, verifyAt);
        if (list == LIST_INVALID) {
            std::fputs(kInvalidList, stdout);
            continue;
        }
        filelist_t entry{};
        if (!parse_item(line, fileAt, &entry)) return -1;
        auto* node = static_cast<filelist_t*>(std::calloc(1, sizeof(filelist_t)));
        if (!node) {
            report_failure("cannot read configuration file", name, "not enough memory");
            return -1;
        }
        *node = entry;
        node->verify = list == LIST_VERIFY ? 1 : 0;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
        ++parsed->accepted;
        parsed->tableEntries += list == LIST_VERIFY ? 2 : 1;  // a verify-list item gets its VERIFY entry
    }
    return 0;
}

// The chain as a whole: not empty, within the table's count, no pair twice.
int check_chain(const Parsed& parsed, const char* name, int32_t totalBefore) {
    const char* fault = nullptr;
    if (parsed.accepted == 0) {
        // An empty chain would give an image without items; refuse it rather than pack nothing.
        fault = parsed.sawItemLine ? "no item line under [LIST_NORMAL] or [LIST_VERIFY]" : "no item lines";
    } else if (static_cast<int64_t>(totalBefore) + parsed.tableEntries > INT32_MAX) {
        fault = "too many item lines";
    }
    if (fault) {
        report_failure("configuration file", name, fault);
        return -1;
    }
    return check_repeated_pairs(ImageDecoder->fileList);
}

}  // namespace

int image_cfg_parse(const char* text, size_t length) { return image_cfg_parse_named(text, length, "image.cfg"); }

int image_cfg_parse_named(const char* text, size_t length, const char* name) {
    if (!ImageDecoder || (!text && length) || !name) {
        report(fixed_failure(kInvalidParamLine));
        return -1;
    }
    const std::string_view cfg = length ? std::string_view(text, length) : std::string_view();

    int64_t normalAt = kMissing, verifyAt = kMissing;
    locate_headers(cfg, &normalAt, &verifyAt);
    if (normalAt == kMissing) std::fputs(kMissNormalNode, stdout);
    if (verifyAt == kMissing) std::fputs(kNoVerifyNode, stdout);
    if (normalAt == kMissing && verifyAt == kMissing) return -1;

    const int32_t totalBefore = ImageDecoder->itemTotal;
    filelist_t** tail = &ImageDecoder->fileList;
    while (*tail) tail = &(*tail)->next;
    Parsed parsed;
    if (parse_items(cfg, name, normalAt, verifyAt, tail, &parsed) != 0 || check_chain(parsed, name, totalBefore) != 0) {
        // itemTotal is only written on success, so a failed parse leaves it as it was.
        image_cfg_free();
        return -1;
    }
    ImageDecoder->itemTotal = static_cast<int32_t>(totalBefore + parsed.tableEntries);
    return 0;
}

void image_cfg_free() {
    if (!ImageDecoder) return;
    filelist_t* e = ImageDecoder->fileList;
    ImageDecoder->fileList = nullptr;
    while (e) {
        filelist_t* next = e->next;
        std::free(e);
        e = next;
    }
}
