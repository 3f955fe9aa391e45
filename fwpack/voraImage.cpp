// The decoder record, the image header cache, and the image stream operations: open, check, close.
#include "voraImage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crc32.h"

// Converts the image header and the item table entries between their fixed little-endian byte
// layouts and the structs used in memory, and creates and frees the decoder record. Each load
// function has a store counterpart that uses the same offsets, so a layout change has to be made
// in both. VoraImage_Init() allocates the record with a zeroed header, fills in its table of
// operations and publishes it through ImageDecoder; VoraImage_Final() releases both allocations.
_ImageDecoder_if* ImageDecoder = nullptr;

// ---------------------------------------------------------------------------------------------
// Little-endian field access.

namespace {

// Each byte is widened before its shift, because a byte promoted to int and shifted by 24 could
// reach the sign bit. The bytes 78 56 34 12 give 0x12345678 on a host of either byte order.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// Fields are read one by one, so the stored layout depends on neither the host's byte order nor
// struct padding. The 64-bit imageSize starts at byte 12, which is not a multiple of 8.
void vora_header_load(_VoraFirmwareImg_s* h, const uint8_t b[VORA_HEADER_SIZE]) {
    h->crc = get32(b + 0);
    h->version = get32(b + 4);
    h->magic = get32(b + 8);
    h->imageSize = get64(b + 12);
    h->crcOffset = get32(b + 20);
    h->itemCount = get32(b + 24);
    std::memcpy(h->reserved, b + 28, sizeof h->reserved);
}

void vora_header_store(const _VoraFirmwareImg_s* h, uint8_t b[VORA_HEADER_SIZE]) {
    put32(b + 0, h->crc);
    put32(b + 4, h->version);
    put32(b + 8, h->magic);
    put64(b + 12, h->imageSize);
    put32(b + 20, h->crcOffset);
    put32(b + 24, h->itemCount);
    std::memcpy(b + 28, h->reserved, sizeof h->reserved);
}

// Both type fields are copied as raw bytes of VORA_TYPE_LEN, and no terminator is added, so a type
// that fills its field has none.
void vora_item_load(_VoraFirmwareItem_s* it, const uint8_t b[VORA_ITEM_SIZE]) {
    it->itemId = get32(b + 0);
    it->fileType = get32(b + 4);
    it->curOffset = get64(b + 8);
    it->dataOffset = get64(b + 16);
    it->itemSize = get64(b + 24);
    std::memcpy(it->mainType, b + 32, VORA_TYPE_LEN);
    std::memcpy(it->subType, b + 64, VORA_TYPE_LEN);
    it->verify = get32(b + 96);
    it->isBackupItem = get16(b + 100);
    it->backupItemId = get16(b + 102);
    std::memcpy(it->reserved, b + 104, sizeof it->reserved);
}

void vora_item_store(const _VoraFirmwareItem_s* it, uint8_t b[VORA_ITEM_SIZE]) {
    put32(b + 0, it->itemId);
    put32(b + 4, it->fileType);
    put64(b + 8, it->curOffset);
    put64(b + 16, it->dataOffset);
    put64(b + 24, it->itemSize);
    std::memcpy(b + 32, it->mainType, VORA_TYPE_LEN);
    std::memcpy(b + 64, it->subType, VORA_TYPE_LEN);
    put32(b + 96, it->verify);
    put16(b + 100, it->isBackupItem);
    put16(b + 102, it->backupItemId);
    std::memcpy(b + 104, it->reserved, sizeof it->reserved);
}

// ---------------------------------------------------------------------------------------------
// The decoder record.

_ImageDecoder_if* VoraImage_Init() {
    auto* dec = static_cast<_ImageDecoder_if*>(std::calloc(1, sizeof(_ImageDecoder_if)));
    if (!dec) {
        std::fprintf(stderr, "not enough memory\n");
        return nullptr;
    }
    ImageDecoder = dec;
    // The header is a separate allocation that the record owns; VoraImage_Final() frees it before
    // the record itself.
    dec->VoraFirmwareImg = static_cast<_VoraFirmwareImg_s*>(std::calloc(1, sizeof(_VoraFirmwareImg_s)));
    if (!dec->VoraFirmwareImg) {
        std::fprintf(stderr, "not enough memory\n");
        return nullptr;
    }
    dec->image_open = image_open;
    dec->image_check = image_check;
    dec->image_close = image_close;
    dec->image_open_item = image_open_item;
    dec->image_close_item = image_close_item;
    dec->image_read_item_data = image_read_item_data;
    dec->image_seek_item = image_seek_item;
    dec->image_get_item_size = image_get_item_size;
    dec->image_get_item_type = image_get_item_type;
    dec->image_get_item_count = image_get_item_count;
    dec->image_get_next_item = image_get_next_item;
    return dec;
}

// Accepts null. The global is cleared only if it still points at this record, so releasing an
// older record leaves a newer one published.
void VoraImage_Final(_ImageDecoder_if* decoder) {
    if (!decoder) return;
    std::free(decoder->VoraFirmwareImg);
    decoder->VoraFirmwareImg = nullptr;
    if (ImageDecoder == decoder) ImageDecoder = nullptr;
    std::free(decoder);
}
