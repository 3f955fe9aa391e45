// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Configuration parser: turns the text of an image.cfg into its items, in the order of their lines,
// and counts the item table entries the packer has to reserve.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"
#include "image/type_pair.h"
#include "image/voraImage_cfg.h"

namespace {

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

// A fault of the line: "configuration file PATH line N: REASON".
Failure line_fault(const CfgLine& line, const std::string& reason) {
    Failure f = failure("configuration file", line.file, reason);
    f.place = "line " + std::to_string(line.number);
    return f;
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
            size_t at = line.bytes.find(kListNormalHeader);
            if (at != kNpos) *normalAt = static_cast<int64_t>(line.offset + at);
        }
        if (*verifyAt == kMissing) {
            size_t at = line.bytes.find(kListVerifyHeader);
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
// quote after the key and the next one on the same line. The fault of the line when the quotes are
// missing or the value is empty, too long or holds a NUL byte.
Failure take_value(const CfgLine& line, size_t keyAt, const char* key, char* field, size_t capacity) {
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
    return {};
}

// Fills `entry` (zeroed) from an item line whose "file=" is at `fileAt`. The type keys are searched
// from the start of the line, so the keys may come in any order.
Failure parse_item(const CfgLine& line, size_t fileAt, filelist_t* entry) {
    if (Failure f = take_value(line, fileAt, kFileKey, entry->file, sizeof entry->file)) return f;
    const size_t mainAt = line.bytes.find(kMainTypeKey);
    if (mainAt == kNpos) return line_fault(line, std::string("item line has no ") + kMainTypeKey);
    if (Failure f = take_value(line, mainAt, kMainTypeKey, entry->main_type, sizeof entry->main_type)) return f;
    // Readers take every VERIFY entry for a digest record: such an item would be passed over by
    // the unpacker and lost from the image.cfg it writes.
    if (std::strcmp(entry->main_type, VORA_VERIFY_MAIN_TYPE) == 0)
        return line_fault(line, "main_type \"VERIFY\" is kept for digest records");
    const size_t subAt = line.bytes.find(kSubTypeKey);
    if (subAt == kNpos) return line_fault(line, std::string("item line has no ") + kSubTypeKey);
    return take_value(line, subAt, kSubTypeKey, entry->sub_type, sizeof entry->sub_type);
}

// ---------------------------------------------------------------------------------------------
// Repeated type pairs, found in one pass over the items.

// The failure when a (main_type, sub_type) pair is not unique. The pair reported is the one whose
// first item comes first, which is the pair an item-by-item comparison of them all would stop at.
Failure check_repeated_pairs(const std::vector<filelist_t>& items) {
    std::unordered_map<TypePair, size_t, TypePairHash> first;  // each pair's first position
    const filelist_t* repeated = nullptr;
    size_t repeatedAt = 0;
    for (size_t index = 0; index < items.size(); ++index) {
        const filelist_t& e = items[index];
        const auto [it, added] = first.try_emplace(TypePair{e.main_type, e.sub_type}, index);
        if (!added && (!repeated || it->second < repeatedAt)) {
            repeatedAt = it->second;
            repeated = &e;
        }
    }
    if (!repeated) return {};
    return fixed_failure(text_printf(kRepeatedPair, repeated->main_type, repeated->sub_type));
}

// What the item lines of a text added.
struct Parsed {
    size_t accepted = 0;       // items appended
    int64_t tableEntries = 0;  // the items and the VERIFY entries of the verify-list items
    bool sawItemLine = false;  // any line with "file=" outside comments, in a list or not
};

// Appends an item for every item line in a list; the fault of the first line that cannot be
// parsed, after which the items before it stay.
Failure parse_items(std::string_view cfg, const char* name, int64_t normalAt, int64_t verifyAt,
                    std::vector<filelist_t>* items, std::string* notes, Parsed* parsed) {
    CfgLineReader reader{cfg, name};
    CfgLine line;
    while (reader.next(&line)) {
        if (is_comment(line)) continue;
        const size_t fileAt = line.bytes.find(kFileKey);
        if (fileAt == kNpos) continue;
        parsed->sawItemLine = true;
        const CfgList list = list_of(static_cast<int64_t>(line.offset + fileAt), normalAt, verifyAt);
        if (list == LIST_INVALID) {
            *notes += kInvalidList;
            continue;
        }
        filelist_t entry{};
        if (Failure f = parse_item(line, fileAt, &entry)) return f;
        entry.verify = list == LIST_VERIFY ? 1 : 0;
        items->push_back(entry);
        ++parsed->accepted;
        parsed->tableEntries += list == LIST_VERIFY ? 2 : 1;  // a verify-list item gets its VERIFY entry
    }
    return {};
}

// The items as a whole: not none, within the table's count, no pair twice.
Failure check_items(const Parsed& parsed, const char* name, const Configuration& cfg) {
    const char* fault = nullptr;
    if (parsed.accepted == 0) {
        // No items would give an image without items; refuse it rather than pack nothing.
        fault = parsed.sawItemLine ? "no item line under [LIST_NORMAL] or [LIST_VERIFY]" : "no item lines";
    } else if (static_cast<int64_t>(cfg.itemTotal) + parsed.tableEntries > INT32_MAX) {
        fault = "too many item lines";
    }
    if (fault) return failure("configuration file", name, fault);
    return check_repeated_pairs(cfg.items);
}

}  // namespace

Failure parse_configuration(std::string_view text, const char* name, Configuration* cfg, std::string* notes) {
    int64_t normalAt = kMissing, verifyAt = kMissing;
    locate_headers(text, &normalAt, &verifyAt);
    // Without either header the parse fails; its messages are the two notes, which say why.
    if (normalAt == kMissing && verifyAt == kMissing) {
        return fixed_failure(std::string(kMissNormalNode) + kNoVerifyNode, true);
    }
    if (normalAt == kMissing) *notes += kMissNormalNode;
    if (verifyAt == kMissing) *notes += kNoVerifyNode;
    Parsed parsed;
    if (Failure f = parse_items(text, name, normalAt, verifyAt, &cfg->items, notes, &parsed)) return f;
    if (Failure f = check_items(parsed, name, *cfg)) return f;
    cfg->itemTotal = static_cast<int32_t>(cfg->itemTotal + parsed.tableEntries);
    return {};
}

bool has_list_header(std::string_view text) {
    int64_t normalAt = kMissing, verifyAt = kMissing;
    locate_headers(text, &normalAt, &verifyAt);
    return normalAt != kMissing || verifyAt != kMissing;
}
