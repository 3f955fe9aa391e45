// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The item table read once, with its index of pairs.
#include "voraImage_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "voraImage_text.h"

size_t ItemTable::PairHash::operator()(const Pair& p) const {
    const size_t h = std::hash<std::string_view>()(p.main);
    return h ^ (std::hash<std::string_view>()(p.sub) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

bool ItemTable::load(int fd, uint32_t count, uint64_t fileSize) {
    entries_.clear();
    first_.clear();
    fileSize_ = fileSize;
    failure_ = Failure::none;
    readFailure_ = {};
    if (VORA_HEADER_SIZE + uint64_t{count} * VORA_ITEM_SIZE > fileSize) {
        failure_ = Failure::past_end;
        return false;
    }
    constexpr uint32_t kSlice = 64;  // entries per read
    uint8_t slice[VORA_ITEM_SIZE * kSlice];
    // An unknown length bounds nothing in advance: the table then grows as it is read.
    entries_.reserve(fileSize == UINT64_MAX ? std::min(count, 8192u) : count);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kSlice);
        const size_t want = size_t{n} * VORA_ITEM_SIZE;
        const ssize_t got = pread_full(fd, slice, want, VORA_HEADER_SIZE + uint64_t{done} * VORA_ITEM_SIZE);
        if (got != static_cast<ssize_t>(want)) {
            failure_ = Failure::read;
            readFailure_ = got < 0 ? ReadFailure{ReadFailure::read_error, errno} : ReadFailure{ReadFailure::ended_early, 0};
            entries_.clear();
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            _VoraFirmwareItem_s e;
            vora_item_load(&e, slice + size_t{i} * VORA_ITEM_SIZE);
            entries_.push_back(e);
        }
        done += n;
    }
    first_.reserve(entries_.size());
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        first_.try_emplace(Pair{type_text(entries_[i].mainType), type_text(entries_[i].subType)}, i);
    }
    return true;
}

std::optional<uint32_t> ItemTable::find(std::string_view mainType, std::string_view subType) const {
    // Compared as strncmp over the field's 32 bytes would: up to a NUL, at most 32 characters.
    mainType = mainType.substr(0, std::min(mainType.find('\0'), VORA_TYPE_LEN));
    subType = subType.substr(0, std::min(subType.find('\0'), VORA_TYPE_LEN));
    const auto it = first_.find(Pair{mainType, subType});
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

bool ItemTable::inside_file(const _VoraFirmwareItem_s& e) const {
    uint64_t end = 0;
    return !__builtin_add_overflow(e.dataOffset, e.itemSize, &end) && end <= fileSize_;
}

bool is_verify_entry(const _VoraFirmwareItem_s& e) { return type_text(e.mainType) == "VERIFY"; }
