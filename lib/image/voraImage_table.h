// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The item table of an image, read once and checked once: every entry in table order, with an
// index from each (mainType, subType) pair to the first entry that has it. Item access, the
// unpacker, the listing and the verifier all read the table through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_reader.h"
#include "base/sha1.h"
#include "image/type_pair.h"
#include "image/voraImage.h"

class ItemTable {
public:
    enum class Failure {
        none,
        past_end,  // the file is too short to hold `count` entries (nothing was read)
        read,      // a read failed or ended early: read_failure() says how
    };

    // Reads the `count` entries that follow the header of the image open as `fd`, whose length is
    // `fileSize` (UINT64_MAX when unknown: a short read then ends the load). The table is read only
    // after the length is seen to hold it, so a hostile count costs neither memory nor time.
    bool load(int fd, uint32_t count, uint64_t fileSize);
    Failure failure() const { return failure_; }
    const ReadFailure& read_failure() const { return readFailure_; }
    // Why the last load failed, as the reason of a message about the image.
    std::string failure_reason() const;

    uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
    const _VoraFirmwareItem_s& operator[](uint32_t index) const { return entries_[index]; }
    const std::vector<_VoraFirmwareItem_s>& entries() const { return entries_; }
    uint64_t file_size() const { return fileSize_; }

    // The first entry, in table order, whose types equal the pair (each compared up to its first
    // NUL within 32 bytes).
    std::optional<uint32_t> find(std::string_view mainType, std::string_view subType) const;
    // Whether the entry's data lies inside the file (its end not overflowing).
    bool inside_file(const _VoraFirmwareItem_s& entry) const;

private:
    std::vector<_VoraFirmwareItem_s> entries_;
    std::unordered_map<TypePair, uint32_t, TypePairHash> first_;
    uint64_t fileSize_ = 0;
    uint32_t count_ = 0;  // entries the last load was asked for
    Failure failure_ = Failure::none;
    ReadFailure readFailure_;
};

// Whether the entry is a digest record (main type exactly "VERIFY").
bool is_verify_entry(const _VoraFirmwareItem_s& entry);

// Reads the 64-byte header at the start of the image open as `fd`; false with `why` (a read error,
// or the end of the file) when it cannot be read whole.
bool read_image_header(int fd, _VoraFirmwareImg_s* header, ReadFailure* why);

// The reason given for a header whose magic number is not an image's: "wrong magic number
// 0x12345678 (not an image)".
std::string wrong_magic_reason(uint32_t magic);

// The header and the table of the image open as `fd`, read and checked as every reader of the table
// does: a whole header, the magic number, a table the file holds. false with the reason in `error`
// (a text without a line end, for the caller's message about the image: "cannot read image PATH:
// REASON").
bool read_image_table(int fd, _VoraFirmwareImg_s* header, ItemTable* table, std::string* error);
// The same, for a header already read: its magic number checked, then the table read.
bool read_table_after(int fd, const _VoraFirmwareImg_s& header, ItemTable* table, std::string* error);

// The VERIFY entry that directly follows entry `item` with its sub type: the packer's digest record
// of the item's data.
std::optional<uint32_t> record_after(const ItemTable& table, uint32_t item);

// The digest record that the VERIFY entry `record` stores for `item`, read and checked for its
// form: "sha1sum " and 40 lowercase hex digits, or 48 zero bytes for an empty item.
struct StoredRecord {
    bool empty = false;  // 48 zero bytes
    uint8_t bytes[VORA_VERIFY_RECORD_SIZE] = {};
    std::string fault;  // why it cannot vouch for the item; empty when it can
    const char* digits() const { return reinterpret_cast<const char*>(bytes) + kDigestRecordPrefixLength; }  // 40
};
StoredRecord read_stored_record(const ItemTable& table, int fd, const _VoraFirmwareItem_s& item,
                                const _VoraFirmwareItem_s& record);
