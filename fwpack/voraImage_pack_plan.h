// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The layout of the image a pack will write, made from the configuration chain and one status of
// each source before the first byte is copied: every table entry, every data offset, the image's
// size, and for each chain entry what its turn copies and which digest record it stores.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "image/voraImage.h"

inline constexpr uint32_t kPackNone = UINT32_MAX;

// A stretch of the data area that holds bytes (a source's data, a digest record); the bytes
// between stretches are zero. Its checksum is filled once its bytes are written.
struct PackRegion {
    uint64_t offset;
    uint64_t length;
    uint32_t crc = CRC_INIT;
};

// One copy of a source file in the image.
struct PackSource {
    std::string path;   // source directory and file name, joined as given
    uint64_t size = 0;  // from its status, taken once
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t dataOffset = 0;
    uint32_t entry = 0;             // the table entry that stores the data
    uint32_t region = kPackNone;    // its stretch (none when empty)
    std::vector<uint32_t> records;  // the digest records made from it, in table order
    bool digestOnWorker = false;    // digested by a worker thread rather than while copied
    // Filled while it is copied:
    uint32_t fileType = VORA_FILETYPE_NORMAL;
    uint8_t digest[20] = {};
};

// A digest record stored in the image (not one that shares an earlier record).
struct PackRecord {
    uint32_t source;  // whose digest it holds
    uint32_t region;
    size_t line;  // its line of output
};

// One chain entry's turn: the entry it fills, the source it copies (none when it shares an
// earlier copy), the record its VERIFY entry stores (none without one, or when shared), and the
// line that announces it.
struct PackStep {
    const filelist_t* naming;
    uint32_t entry;
    uint32_t source = kPackNone;
    uint32_t record = kPackNone;
    size_t line;
};

struct PackPlan {
    std::vector<_VoraFirmwareItem_s> table;  // itemTotal entries, the first `count` filled
    std::vector<uint32_t> dataOf;            // per filled entry: the source of its data (none: VERIFY)
    std::vector<PackSource> sources;
    std::vector<PackRecord> records;
    std::vector<PackRegion> regions;  // in offset order
    std::vector<PackStep> steps;
    uint32_t count = 0;
    uint64_t dataStart = 0;
    uint64_t imageSize = 0;
    size_t lines = 0;          // lines of output the steps print
    uint64_t sourceBytes = 0;  // bytes of all sources, each copy counted once
};

// Sources larger than this are digested on a worker thread; smaller ones while they are copied.
inline constexpr uint64_t kPackInlineDigestMax = uint64_t{1} << 20;

// What the path of each source file begins with, its name from image.cfg following: the source
// directory as given, with a "/" added when it names a directory and does not end in one ("src"
// and "src/" both mean the directory src); any other text stays a prefix of the names as it is
// ("v1_" makes "v1_boot.img").
std::string source_prefix(const char* sourceDirectory);

// Lays out the image of `items` (read from `configPath`, each source at `sourcePrefix` and its name)
// with a table of `itemTotal` entries. 0, or -1 after reporting a source that cannot be used or
// more items than the table holds.
int pack_plan_build(const std::vector<filelist_t>& items, uint32_t itemTotal, const char* configPath,
                    const char* sourcePrefix, PackPlan* plan);

// Copies `text` into a 32-byte type field: up to 32 characters, NUL-padded (a 32-character type
// fills the field without a terminator).
void pack_set_type(char field[VORA_TYPE_LEN], const char* text);
