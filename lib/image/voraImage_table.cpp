// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The item table read once, with its index of pairs.
#include "image/voraImage_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/sha1.h"
#include "base/text.h"

bool ItemTable::load(int fd, uint32_t count, uint64_t fileSize) {
    entries_.clear();
    first_.clear();
    fileSize_ = fileSize;
    count_ = count;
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
            readFailure_ =
                got < 0 ? ReadFailure{ReadFailure::read_error, errno} : ReadFailure{ReadFailure::ended_early, 0};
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
        first_.try_emplace(TypePair{type_text(entries_[i].mainType), type_text(entries_[i].subType)}, i);
    }
    return true;
}

std::string ItemTable::failure_reason() const {
    if (failure_ == Failure::past_end) {
        return "its item table of " + std::to_string(count_) + " entries runs past the end of the file (" +
               std::to_string(fileSize_) + " bytes)";
    }
    if (failure_ == Failure::read) return readFailure_.text();
    return "no error";
}

std::optional<uint32_t> ItemTable::find(std::string_view mainType, std::string_view subType) const {
    // Compared as strncmp over the field's 32 bytes would: up to a NUL, at most 32 characters.
    mainType = mainType.substr(0, std::min(mainType.find('\0'), VORA_TYPE_LEN));
    subType = subType.substr(0, std::min(subType.find('\0'), VORA_TYPE_LEN));
    const auto it = first_.find(TypePair{mainType, subType});
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

bool ItemTable::inside_file(const _VoraFirmwareItem_s& e) const {
    uint64_t end = 0;
    return !__builtin_add_overflow(e.dataOffset, e.itemSize, &end) && end <= fileSize_;
}

bool is_verify_entry(const _VoraFirmwareItem_s& e) { return type_text(e.mainType) == VORA_VERIFY_MAIN_TYPE; }

bool read_image_header(int fd, _VoraFirmwareImg_s* header, ReadFailure* why) {
    uint8_t bytes[VORA_HEADER_SIZE];
    const ssize_t got = pread_full(fd, bytes, sizeof bytes, 0);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        *why = got < 0 ? ReadFailure{ReadFailure::read_error, errno} : ReadFailure{ReadFailure::ended_early, 0};
        return false;
    }
    vora_header_load(header, bytes);
    return true;
}

bool read_image_table(int fd, _VoraFirmwareImg_s* header, ItemTable* table, std::string* error) {
    ReadFailure why;
    if (!read_image_header(fd, header, &why)) {
        *error = why.kind == ReadFailure::read_error ? why.text() : "unexpected end of file in its header";
        return false;
    }
    return read_table_after(fd, *header, table, error);
}

std::string wrong_magic_reason(uint32_t magic) {
    char text[64];
    std::snprintf(text, sizeof text, "wrong magic number 0x%08" PRIx32 " (not an image)", magic);
    return text;
}

bool read_table_after(int fd, const _VoraFirmwareImg_s& header, ItemTable* table, std::string* error) {
    if (header.magic != VORA_IMAGE_MAGIC) {
        *error = wrong_magic_reason(header.magic);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    const uint64_t fileSize = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
    if (table->load(fd, header.itemCount, fileSize)) return true;
    *error = table->failure_reason();
    return false;
}

std::optional<uint32_t> record_after(const ItemTable& t, uint32_t item) {
    if (item + 1 >= t.size() || is_verify_entry(t[item])) return std::nullopt;
    const _VoraFirmwareItem_s& next = t[item + 1];
    if (is_verify_entry(next) && type_text(next.subType) == type_text(t[item].subType)) return item + 1;
    return std::nullopt;
}

StoredRecord read_stored_record(const ItemTable& t, int fd, const _VoraFirmwareItem_s& item,
                                const _VoraFirmwareItem_s& record) {
    StoredRecord r;
    if (record.itemSize != VORA_VERIFY_RECORD_SIZE) {
        r.fault = "its digest record is " + std::to_string(record.itemSize) + " bytes, not 48";
        return r;
    }
    if (!t.inside_file(record)) {
        r.fault = "its digest record lies past the end of the file";
        return r;
    }
    const ssize_t got = pread_full(fd, r.bytes, sizeof r.bytes, record.dataOffset);
    if (got != static_cast<ssize_t>(sizeof r.bytes)) {
        r.fault = std::string("cannot read its digest record (") +
                  (got < 0 ? std::strerror(errno) : "unexpected end of file") + ")";
        return r;
    }
    r.empty = std::all_of(std::begin(r.bytes), std::end(r.bytes), [](uint8_t b) { return b == 0; });
    const bool wellFormed = std::memcmp(r.bytes, kDigestRecordPrefix, kDigestRecordPrefixLength) == 0 &&
                            std::all_of(r.bytes + kDigestRecordPrefixLength, std::end(r.bytes),
                                        [](uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
    if (r.empty && item.itemSize != 0) {
        r.fault = "its digest record is empty (48 zero bytes) but the item has data";
    } else if (!r.empty && !wellFormed) {
        r.fault = std::string("its digest record is not \"") + kDigestRecordPrefix + "\" and 40 lowercase hex digits";
    } else if (item.itemSize != 0 && !t.inside_file(item)) {
        r.fault = "its data lies past the end of the file";
    }
    return r;
}
