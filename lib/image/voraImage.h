// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// On-disk records of a firmware upgrade image, the parsed configuration entry and the
// process-wide decoder record with its operations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

// ---------------------------------------------------------------------------------------------
// On-disk records. All integers are stored little-endian; the structures below hold them in host
// order and are converted with the *_load / *_store functions, so code never memcpy's a record.

inline constexpr uint32_t VORA_IMAGE_MAGIC = 0x27B51956u;
inline constexpr uint32_t VORA_IMAGE_VERSION = 1u;
inline constexpr uint32_t VORA_CRC_OFFSET = 4u;
inline constexpr uint32_t VORA_FILETYPE_NORMAL = 0u;
inline constexpr uint32_t VORA_FILETYPE_SPARSE = 254u;
inline constexpr uint32_t VORA_VERIFY_RECORD_SIZE = 48u;
inline constexpr char VORA_VERIFY_MAIN_TYPE[] = "VERIFY";  // the main type of a digest record's entry
inline constexpr size_t VORA_TYPE_LEN = 32;                // mainType / subType field width
inline constexpr size_t VORA_HEADER_SIZE = 64;
inline constexpr size_t VORA_ITEM_SIZE = 128;

#pragma pack(push, 1)
struct _VoraFirmwareImg_s {
    uint32_t crc;        // checksum of bytes [crcOffset, end of file)
    uint32_t version;    // always 1
    uint32_t magic;      // VORA_IMAGE_MAGIC
    uint64_t imageSize;  // length of the whole file
    uint32_t crcOffset;  // always 4
    uint32_t itemCount;  // entries in the item table
    uint8_t reserved[36];
};

struct _VoraFirmwareItem_s {
    uint32_t itemId;               // position in the table
    uint32_t fileType;             // 0 ordinary, 254 sparse image
    uint64_t curOffset;            // 0 on disk; read cursor in a caller's handle
    uint64_t dataOffset;           // absolute offset of the first data byte
    uint64_t itemSize;             // data bytes
    char mainType[VORA_TYPE_LEN];  // NUL-padded, not necessarily NUL-terminated
    char subType[VORA_TYPE_LEN];
    uint32_t verify;        // 1 for a VERIFY entry
    uint16_t isBackupItem;  // 1 when the data of an earlier entry is shared
    uint16_t backupItemId;  // itemId of that earlier entry
    uint8_t reserved[24];
};
#pragma pack(pop)

static_assert(sizeof(_VoraFirmwareImg_s) == VORA_HEADER_SIZE);
static_assert(offsetof(_VoraFirmwareImg_s, crc) == 0);
static_assert(offsetof(_VoraFirmwareImg_s, version) == 4);
static_assert(offsetof(_VoraFirmwareImg_s, magic) == 8);
static_assert(offsetof(_VoraFirmwareImg_s, imageSize) == 12);
static_assert(offsetof(_VoraFirmwareImg_s, crcOffset) == 20);
static_assert(offsetof(_VoraFirmwareImg_s, itemCount) == 24);
static_assert(offsetof(_VoraFirmwareImg_s, reserved) == 28);

static_assert(sizeof(_VoraFirmwareItem_s) == VORA_ITEM_SIZE);
static_assert(offsetof(_VoraFirmwareItem_s, itemId) == 0);
static_assert(offsetof(_VoraFirmwareItem_s, fileType) == 4);
static_assert(offsetof(_VoraFirmwareItem_s, curOffset) == 8);
static_assert(offsetof(_VoraFirmwareItem_s, dataOffset) == 16);
static_assert(offsetof(_VoraFirmwareItem_s, itemSize) == 24);
static_assert(offsetof(_VoraFirmwareItem_s, mainType) == 32);
static_assert(offsetof(_VoraFirmwareItem_s, subType) == 64);
static_assert(offsetof(_VoraFirmwareItem_s, verify) == 96);
static_assert(offsetof(_VoraFirmwareItem_s, isBackupItem) == 100);
static_assert(offsetof(_VoraFirmwareItem_s, backupItemId) == 102);
static_assert(offsetof(_VoraFirmwareItem_s, reserved) == 104);

// A type as stored: the bytes of its 32-byte field up to the first NUL, or all 32 when it has none.
inline std::string_view type_text(const char (&field)[VORA_TYPE_LEN]) { return {field, strnlen(field, VORA_TYPE_LEN)}; }

// Little-endian conversion between the 64/128 on-disk bytes and the host-order records.
void vora_header_load(_VoraFirmwareImg_s* header, const uint8_t bytes[VORA_HEADER_SIZE]);
void vora_header_store(const _VoraFirmwareImg_s* header, uint8_t bytes[VORA_HEADER_SIZE]);
void vora_item_load(_VoraFirmwareItem_s* item, const uint8_t bytes[VORA_ITEM_SIZE]);
void vora_item_store(const _VoraFirmwareItem_s* item, uint8_t bytes[VORA_ITEM_SIZE]);

// ---------------------------------------------------------------------------------------------
// One accepted item line of image.cfg.

struct filelist_t {
    char file[128];  // source file relative to the source directory, at most 127 chars
    char main_type[VORA_TYPE_LEN + 1];
    char sub_type[VORA_TYPE_LEN + 1];
    int32_t verify;  // 1: verify list, 0: normal list
    filelist_t* next;
};

// ---------------------------------------------------------------------------------------------
// The decoder record. One per process, reached through ImageDecoder: the interface through which a
// caller that has only the record checks an image, reads its items and parses an image.cfg. The
// commands themselves keep no state of the process: each works on the image file, header, table
// and configuration it owns (image/image_file.h, image/voraImage_cfg.h), which these operations
// also use.

struct _ImageDecoder_if {
    int32_t itemTotal;                    // table entries the parsed configuration produces
    filelist_t* fileList;                 // parsed configuration chain
    _VoraFirmwareImg_s* VoraFirmwareImg;  // cached header of the image being read (crc 0 = not loaded)

    FILE* (*image_open)(const char* path);
    int (*image_check)(FILE* stream);
    int (*image_close)(FILE* stream);
    _VoraFirmwareItem_s* (*image_open_item)(FILE* stream, const char* mainType, const char* subType);
    int (*image_close_item)(_VoraFirmwareItem_s* handle);
    uint32_t (*image_read_item_data)(FILE* stream, _VoraFirmwareItem_s* handle, void* buffer, uint32_t size);
    int (*image_seek_item)(FILE* stream, _VoraFirmwareItem_s* handle, int64_t offset, int whence);
    uint64_t (*image_get_item_size)(_VoraFirmwareItem_s* handle);
    int (*image_get_item_type)(_VoraFirmwareItem_s* handle);
    int64_t (*image_get_item_count)(FILE* stream, const char* mainType);
    int (*image_get_next_item)(FILE* stream, uint32_t index, char* mainType, char* subType);
};

extern _ImageDecoder_if* ImageDecoder;

_ImageDecoder_if* VoraImage_Init();
void VoraImage_Final(_ImageDecoder_if* decoder);

// Image stream operations. image_open opens a regular file only and never waits on a named pipe;
// image_check's checksum lines go to standard output, its failures are reported.
FILE* image_open(const char* path);
int image_check(FILE* stream);
int image_close(FILE* stream);

// Item access. Handles are caller-owned copies of a table entry; curOffset is the read cursor.
_VoraFirmwareItem_s* image_open_item(FILE* stream, const char* mainType, const char* subType);
int image_close_item(_VoraFirmwareItem_s* handle);
uint32_t image_read_item_data(FILE* stream, _VoraFirmwareItem_s* handle, void* buffer, uint32_t size);
int image_seek_item(FILE* stream, _VoraFirmwareItem_s* handle, int64_t offset, int whence);
uint64_t image_get_item_size(_VoraFirmwareItem_s* handle);
int image_get_item_type(_VoraFirmwareItem_s* handle);
int is_item_backup_for_other_item(_VoraFirmwareItem_s* handle, uint32_t* backupId);
int64_t image_get_item_count(FILE* stream, const char* mainType);
int image_get_next_item(FILE* stream, uint32_t index, char* mainType, char* subType);

// Configuration parser: appends the items of the text to ImageDecoder->fileList and adds their table
// entries to ImageDecoder->itemTotal; its messages name the text image.cfg.
int image_cfg_parse(const char* text, size_t length);
// Frees the chain hung on the decoder.
void image_cfg_free();
