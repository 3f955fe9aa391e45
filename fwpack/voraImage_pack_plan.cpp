// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Laying out the image before the pack copies anything.
#include "fwpack/voraImage_pack_plan.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"

namespace {

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// A table entry refers to the entry whose data it shares by a 16-bit id.
constexpr uint32_t kMaxSharedId = UINT16_MAX;

class Planner {
public:
    Planner(PackPlan& plan, uint32_t itemTotal, const char* configPath, const char* sourcePrefix)
        : plan_(plan), configPath_(configPath), sourcePrefix_(sourcePrefix) {
        plan_.table.assign(itemTotal, _VoraFirmwareItem_s{});
        plan_.dataStart = VORA_HEADER_SIZE + static_cast<uint64_t>(itemTotal) * VORA_ITEM_SIZE;
        end_ = plan_.dataStart;
    }

    int add(const filelist_t* naming);
    void finish();

private:
    uint32_t new_source(const filelist_t* naming, uint32_t entry, int32_t firstCopy);
    int stat_source(PackSource& s);
    uint32_t add_region(uint64_t length, uint64_t* offset);
    void add_verify_entry(const filelist_t* naming, uint32_t shared, PackStep& step, uint32_t source);

    PackPlan& plan_;
    const char* configPath_;
    const char* sourcePrefix_;
    uint64_t end_;  // end of the data laid out so far
    // The first copy of each file named, by name (the keys are the chain's own texts).
    std::unordered_map<std::string_view, uint32_t> firstCopy_;
};

uint32_t Planner::add_region(uint64_t length, uint64_t* offset) {
    *offset = align4(end_);
    if (length == 0) return kPackNone;  // an empty item occupies no bytes
    plan_.regions.push_back({*offset, length});
    end_ = *offset + length;
    return static_cast<uint32_t>(plan_.regions.size() - 1);
}

int Planner::stat_source(PackSource& s) {
    struct stat st;
    if (stat(s.path.c_str(), &st) != 0) {
        report(fixed_failure(text_printf(kSourceStatFailed, s.path.c_str())));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        report_failure("cannot read source file", s.path, "not a regular file");
        return -1;
    }
    s.size = static_cast<uint64_t>(st.st_size);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    return 0;
}

// A new copy of the file `naming` names, stored by `entry`; `firstCopy` is an earlier copy of the
// same file whose status it takes, or -1.
uint32_t Planner::new_source(const filelist_t* naming, uint32_t entry, int32_t firstCopy) {
    PackSource s;
    if (firstCopy >= 0) {
        const PackSource& first = plan_.sources[static_cast<size_t>(firstCopy)];
        s.path = first.path;
        s.size = first.size;
        s.device = first.device;
        s.inode = first.inode;
    } else {
        s.path = std::string(sourcePrefix_) + naming->file;
        if (stat_source(s) != 0) return kPackNone;
    }
    s.entry = entry;
    s.region = add_region(s.size, &s.dataOffset);
    plan_.sourceBytes += s.size;
    plan_.sources.push_back(std::move(s));
    return static_cast<uint32_t>(plan_.sources.size() - 1);
}

int Planner::add(const filelist_t* naming) {
    const uint32_t needed = naming->verify ? 2u : 1u;
    if (plan_.count + needed > plan_.table.size()) {
        // The parser reserves one entry per item line and one per verify-list line.
        report_failure("configuration file", configPath_, "names more items than the table reserves");
        return -1;
    }
    PackStep step{naming, plan_.count, kPackNone, kPackNone, plan_.lines++};
    _VoraFirmwareItem_s& item = plan_.table[plan_.count];
    item.itemId = plan_.count;
    pack_set_type(item.mainType, naming->main_type);
    pack_set_type(item.subType, naming->sub_type);

    // Every later naming of a file shares its first copy, if the entry id can say so.
    const auto first = firstCopy_.find(naming->file);
    uint32_t source = first == firstCopy_.end() ? kPackNone : first->second;
    const bool shares = source != kPackNone && plan_.sources[source].entry <= kMaxSharedId;
    if (shares) {
        const PackSource& s = plan_.sources[source];
        item.dataOffset = s.dataOffset;
        item.isBackupItem = 1;
        item.backupItemId = static_cast<uint16_t>(s.entry);
    } else {
        source = new_source(naming, plan_.count, first == firstCopy_.end() ? -1 : static_cast<int32_t>(first->second));
        if (source == kPackNone) return -1;
        if (first == firstCopy_.end()) firstCopy_.emplace(naming->file, source);
        item.dataOffset = plan_.sources[source].dataOffset;
        step.source = source;
    }
    item.itemSize = plan_.sources[source].size;
    plan_.dataOf.push_back(source);
    ++plan_.count;
    if (naming->verify) add_verify_entry(naming, shares ? plan_.sources[source].entry : kPackNone, step, source);
    plan_.steps.push_back(step);
    return 0;
}

// The VERIFY entry after the item of `naming`: it shares the record of the shared entry's VERIFY
// entry when that entry has one, otherwise stores a record of its own.
void Planner::add_verify_entry(const filelist_t* naming, uint32_t shared, PackStep& step, uint32_t source) {
    const uint32_t id = plan_.count;
    _VoraFirmwareItem_s& v = plan_.table[id];
    v.itemId = id;
    v.itemSize = VORA_VERIFY_RECORD_SIZE;
    pack_set_type(v.mainType, VORA_VERIFY_MAIN_TYPE);
    pack_set_type(v.subType, naming->sub_type);
    v.verify = 1;
    plan_.dataOf.push_back(kPackNone);
    ++plan_.count;

    if (shared != kPackNone && shared + 1 < id && shared + 1 <= kMaxSharedId) {
        const _VoraFirmwareItem_s& item = plan_.table[shared];
        const _VoraFirmwareItem_s& next = plan_.table[shared + 1];
        if (std::memcmp(next.subType, item.subType, VORA_TYPE_LEN) == 0 &&
            std::strncmp(next.mainType, VORA_VERIFY_MAIN_TYPE, VORA_TYPE_LEN) == 0) {
            v.dataOffset = next.dataOffset;
            v.isBackupItem = 1;
            v.backupItemId = static_cast<uint16_t>(next.itemId);
            return;
        }
    }
    PackRecord r{source, add_region(VORA_VERIFY_RECORD_SIZE, &v.dataOffset), plan_.lines++};
    plan_.sources[source].records.push_back(static_cast<uint32_t>(plan_.records.size()));
    plan_.records.push_back(r);
    step.record = static_cast<uint32_t>(plan_.records.size() - 1);
}

void Planner::finish() {
    plan_.imageSize = end_;
    for (PackSource& s : plan_.sources) s.digestOnWorker = !s.records.empty() && s.size > kPackInlineDigestMax;
}

}  // namespace

void pack_set_type(char field[VORA_TYPE_LEN], const char* text) {
    std::memset(field, 0, VORA_TYPE_LEN);
    std::memcpy(field, text, strnlen(text, VORA_TYPE_LEN));
}

std::string source_prefix(const char* sourceDirectory) {
    const std::string_view given(sourceDirectory);
    struct stat st;
    // (A name that cannot be looked at, "" included, is no directory: it stays as given.)
    if (given.empty() || given.back() == '/' || stat(sourceDirectory, &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string(given);
    return std::string(given) + "/";
}

int pack_plan_build(const std::vector<filelist_t>& items, uint32_t itemTotal, const char* configPath,
                    const char* sourcePrefix, PackPlan* plan) {
    Planner planner(*plan, itemTotal, configPath, sourcePrefix);
    for (const filelist_t& e : items) {
        if (planner.add(&e) != 0) return -1;
    }
    planner.finish();
    return 0;
}
