// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Writes images in the on-disk format directly, without the packer, so that readers can be tested
// on sound, damaged and hostile images. The checksum here is a plain bitwise CRC kept apart from
// the product's kernels on purpose: it is the oracle they are compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// Bitwise reflected CRC-32 register update (polynomial 0xEDB88320, no inversion).
uint32_t reference_crc(uint32_t reg, const void* data, size_t len);
// Register after `n` zero bytes (GF(2) matrix powers; independent of the product's method).
uint32_t reference_crc_zeros(uint32_t reg, uint64_t n);
// The image checksum of `bytes` from `offset` to the end: register from 0xFFFFFFFF, no inversion.
uint32_t reference_image_crc(const std::string& bytes, size_t offset = 4);

struct ItemPlan {
    std::string mainType;  // up to 32 bytes; exactly 32 leaves the field without a NUL
    std::string subType;
    std::string data;  // stored at the next 4-aligned offset unless this is a backup
    uint32_t fileType = 0;
    uint32_t verify = 0;
    uint16_t isBackupItem = 0;
    uint16_t backupItemId = 0;                          // for a backup: shares that entry's dataOffset (when it exists)
    std::optional<uint64_t> dataOffset = std::nullopt;  // override what the layout gives
    std::optional<uint64_t> itemSize = std::nullopt;    // override data.size()
    std::optional<uint32_t> itemId = std::nullopt;      // override the table position
};

struct ImagePlan {
    std::vector<ItemPlan> items;
    uint32_t magic = 0x27B51956u;
    uint32_t version = 1;
    uint32_t crcOffset = 4;
    std::optional<uint32_t> itemCount;  // override items.size()
    std::optional<uint64_t> imageSize;  // override the file length
    bool seal = true;                   // compute and store the checksum
};

// Builds the image bytes: header, table, 4-aligned data with zero gaps, seal.
std::string build_image(const ImagePlan& plan);
// Recomputes the checksum over bytes [4, end) and stores it little-endian in bytes 0..3.
void reseal(std::string& image);

uint32_t le32(const std::string& b, size_t off);
uint64_t le64(const std::string& b, size_t off);
void put_le32(std::string& b, size_t off, uint32_t v);
void put_le64(std::string& b, size_t off, uint64_t v);

// Texts the tools print or read, for expected outputs.
// One image.cfg item line in the form the unpacker writes (CR LF ended).
std::string cfg_line(const std::string& file, const std::string& main, const std::string& sub);
// Lowercase hexadecimal, as printf's %x / %llx.
std::string hex(uint64_t v);
// The two checksum lines of the image check.
std::string check_lines(uint32_t computed, uint32_t stored);
// What the check of a sound image prints on standard output.
std::string check_ok(const std::string& image);
// The 28-byte file header of a sparse image (major version 1): a payload starting with it is
// marked sparse.
std::string sparse_header();
// prefix followed by the number (g++ 12 warns falsely, -Wrestrict, on "literal" + std::to_string).
std::string numbered(const char* prefix, uint64_t n);

// An image of `entries` one-byte items with long types (a main type of 32 bytes, a sub type of 26
// letters and the entry's number): near the longest manifest, and signature file, an image of its
// entry count can have. 240 000 entries give a signature file of 89 MB.
ImagePlan long_types_plan(size_t entries);

// The 48-byte digest record of `data` as the packer writes it ("sha1sum " and 40 hex digits),
// computed by the system's sha1sum program.
std::string sha1sum_record_of_file(const std::string& path);

}  // namespace testutil
