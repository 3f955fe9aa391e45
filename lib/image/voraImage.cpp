// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The decoder record: the process-wide record with its header cache, its configuration chain and its
// operations (open, check, close, item access), for the callers of that interface. Each operation is a thin layer over
// what the commands use themselves -- the image file opener, the image check, the item table, the configuration parser
// -- none of which keeps any state of its own.
#include "image/voraImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/fixed_texts.h"
#include "base/le_bytes.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text_printf.h"
#include "image/image_file.h"
#include "image/voraImage_cfg.h"
#include "image/voraImage_table.h"

_ImageDecoder_if* ImageDecoder = nullptr;

void vora_header_load(_VoraFirmwareImg_s* h, const uint8_t b[VORA_HEADER_SIZE]) {
    h->crc = le_get32(b + 0);
    h->version = le_get32(b + 4);
    h->magic = le_get32(b + 8);
    h->imageSize = le_get64(b + 12);
    h->crcOffset = le_get32(b + 20);
    h->itemCount = le_get32(b + 24);
    std::memcpy(h->reserved, b + 28, sizeof h->reserved);
}

void vora_header_store(const _VoraFirmwareImg_s* h, uint8_t b[VORA_HEADER_SIZE]) {
    le_put32(b + 0, h->crc);
    le_put32(b + 4, h->version);
    le_put32(b + 8, h->magic);
    le_put64(b + 12, h->imageSize);
    le_put32(b + 20, h->crcOffset);
    le_put32(b + 24, h->itemCount);
    std::memcpy(b + 28, h->reserved, sizeof h->reserved);
}

void vora_item_load(_VoraFirmwareItem_s* it, const uint8_t b[VORA_ITEM_SIZE]) {
    it->itemId = le_get32(b + 0);
    it->fileType = le_get32(b + 4);
    it->curOffset = le_get64(b + 8);
    it->dataOffset = le_get64(b + 16);
    it->itemSize = le_get64(b + 24);
    std::memcpy(it->mainType, b + 32, VORA_TYPE_LEN);
    std::memcpy(it->subType, b + 64, VORA_TYPE_LEN);
    it->verify = le_get32(b + 96);
    it->isBackupItem = le_get16(b + 100);
    it->backupItemId = le_get16(b + 102);
    std::memcpy(it->reserved, b + 104, sizeof it->reserved);
}

void vora_item_store(const _VoraFirmwareItem_s* it, uint8_t b[VORA_ITEM_SIZE]) {
    le_put32(b + 0, it->itemId);
    le_put32(b + 4, it->fileType);
    le_put64(b + 8, it->curOffset);
    le_put64(b + 16, it->dataOffset);
    le_put64(b + 24, it->itemSize);
    std::memcpy(b + 32, it->mainType, VORA_TYPE_LEN);
    std::memcpy(b + 64, it->subType, VORA_TYPE_LEN);
    le_put32(b + 96, it->verify);
    le_put16(b + 100, it->isBackupItem);
    le_put16(b + 102, it->backupItemId);
    std::memcpy(b + 104, it->reserved, sizeof it->reserved);
}

// ---------------------------------------------------------------------------------------------
// The decoder record.

_ImageDecoder_if* VoraImage_Init() {
    auto* dec = static_cast<_ImageDecoder_if*>(std::calloc(1, sizeof(_ImageDecoder_if)));
    if (!dec) {
        report(fixed_failure(kNotEnoughMemory));
        return nullptr;
    }
    ImageDecoder = dec;
    dec->VoraFirmwareImg = static_cast<_VoraFirmwareImg_s*>(std::calloc(1, sizeof(_VoraFirmwareImg_s)));
    if (!dec->VoraFirmwareImg) {
        report(fixed_failure(kNotEnoughMemory));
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

void VoraImage_Final(_ImageDecoder_if* decoder) {
    if (!decoder) return;
    std::free(decoder->VoraFirmwareImg);
    decoder->VoraFirmwareImg = nullptr;
    if (ImageDecoder == decoder) ImageDecoder = nullptr;
    std::free(decoder);
}

// ---------------------------------------------------------------------------------------------
// The decoder's reads of a stream.

namespace {

// Error text for a failed read: the system's text, or "unexpected end of file" at end of file.
const char* io_error_text(FILE* stream) {
    // A read that stopped at the end of the file has no system error; saying "Success" there would
    // only confuse, so end of file gets words of its own.
    if (stream && !ferror(stream) && feof(stream)) return "unexpected end of file";
    return std::strerror(errno);
}

// Reads exactly `size` bytes (errno cleared first so that end of file is told apart).
bool read_exact(FILE* stream, void* buffer, size_t size) {
    errno = 0;
    return std::fread(buffer, 1, size, stream) == size;
}

// Positions the stream at an absolute 64-bit offset; false (EOVERFLOW) past what off_t holds.
bool seek_to(FILE* stream, uint64_t offset) {
    clearerr(stream);  // a failed seek must not be told as the end of an earlier read
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return false;
    }
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Loads the header into the cache unless it is already there (a cached crc of 0 means "not
// loaded"). A failed read leaves the cache empty, never half filled, and says why.
bool load_header(FILE* stream, ReadFailure* why) {
    _VoraFirmwareImg_s* cache = ImageDecoder->VoraFirmwareImg;
    if (cache->crc != 0) return true;
    std::memset(cache, 0, sizeof *cache);
    _VoraFirmwareImg_s header;
    if (!read_image_header(fileno(stream), &header, why)) return false;
    *cache = header;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Image stream operations.

FILE* image_open(const char* path) {
    struct stat st;
    Failure failure;
    UniqueFd fd = open_image_file(path, &st, &failure);
    FILE* stream = fd ? fdopen(fd.get(), "rb") : nullptr;
    if (!stream) {
        if (fd) failure = ::failure("cannot open image", path, std::strerror(errno), errno);
        report(image_open_failure(failure));
        return nullptr;
    }
    fd.release();  // the stream has it
    return stream;
}

int image_check(FILE* stream) {
    ReadFailure why;
    const _VoraFirmwareImg_s* cache = ImageDecoder->VoraFirmwareImg;
    const ImageCheck check =
        load_header(stream, &why) ? check_image(fileno(stream), *cache, {}) : header_unread(why, {}, 0);
    // The check reads the stream to its end, and leaves it there.
    if (check.headerRead && cache->magic == VORA_IMAGE_MAGIC) fseeko(stream, 0, SEEK_END);
    print_checksum_lines(check);
    report(check.failure);
    return check.sound() ? 0 : -1;
}

int image_close(FILE* stream) {
    if (!stream) return -1;
    return std::fclose(stream);
}

// ---------------------------------------------------------------------------------------------
// Item access.

// True when the 32-byte field begins with `text`.
static bool type_begins_with(const char field[VORA_TYPE_LEN], const char* text) {
    size_t n = std::strlen(text);
    return n <= VORA_TYPE_LEN && std::strncmp(field, text, n) == 0;
}

_VoraFirmwareItem_s* image_open_item(FILE* stream, const char* mainType, const char* subType) {
    if (!stream || !mainType || !subType) {
        report(fixed_failure(kInvalidParam));
        return nullptr;
    }
    ReadFailure why;
    if (!load_header(stream, &why)) {
        report(fixed_failure(text_printf(kOpenItemReadError, why.text())));
        return nullptr;
    }
    const _VoraFirmwareImg_s* h = ImageDecoder->VoraFirmwareImg;
    if (h->magic != VORA_IMAGE_MAGIC) {
        report(fixed_failure(kMagicNotMatch));
        return nullptr;
    }
    struct stat st;
    const int fd = fileno(stream);
    const uint64_t fileSize =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
    ItemTable table;
    if (!table.load(fd, h->itemCount, fileSize)) {
        const ReadFailure shortRead{ReadFailure::ended_early, 0};
        const ReadFailure& why = table.failure() == ItemTable::Failure::read ? table.read_failure() : shortRead;
        report(fixed_failure(text_printf(kTableReadError, h->itemCount, why.text())));
        return nullptr;
    }
    const std::optional<uint32_t> index = table.find(mainType, subType);
    if (!index) return nullptr;
    auto* found = static_cast<_VoraFirmwareItem_s*>(std::malloc(sizeof(_VoraFirmwareItem_s)));
    if (!found) {
        report(fixed_failure(text_printf(kHandleMallocFailed, 128u)));
        return nullptr;
    }
    *found = table[*index];
    // The cursor of a fresh handle is at the start of the item, whatever the (untrusted) table
    // stores in the field.
    found->curOffset = 0;
    return found;
}

int image_close_item(_VoraFirmwareItem_s* handle) {
    std::free(handle);
    return 0;
}

uint32_t image_read_item_data(FILE* stream, _VoraFirmwareItem_s* handle, void* buffer, uint32_t size) {
    if (!stream || !handle || (!buffer && size)) {
        report(fixed_failure(kInvalidParam));
        return 0;
    }
    if (handle->curOffset >= handle->itemSize) return 0;
    const uint64_t left = handle->itemSize - handle->curOffset;
    const uint32_t amount = size < left ? size : static_cast<uint32_t>(left);
    uint64_t position = 0;
    if (__builtin_add_overflow(handle->dataOffset, handle->curOffset, &position)) {
        report(fixed_failure(text_printf(kReadItemError, std::strerror(EOVERFLOW))));
        return 0;
    }
    if (!seek_to(stream, position) || !read_exact(stream, buffer, amount)) {
        report(fixed_failure(text_printf(kReadItemError, io_error_text(stream))));
        return 0;
    }
    handle->curOffset += amount;
    return amount;
}

int image_seek_item(FILE* stream, _VoraFirmwareItem_s* handle, int64_t offset, int whence) {
    if (!stream || !handle) {
        report(fixed_failure(kInvalidParam));
        return -1;
    }
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<int64_t>(handle->curOffset); break;
        case SEEK_END: base = static_cast<int64_t>(handle->itemSize); break;
        default: report(fixed_failure(kInvalidWhence)); return -1;
    }
    int64_t cursor = 0, position = 0;
    if (__builtin_add_overflow(base, offset, &cursor) ||
        __builtin_add_overflow(static_cast<int64_t>(handle->dataOffset), cursor, &position) || position < 0 ||
        handle->dataOffset > static_cast<uint64_t>(INT64_MAX)) {
        return -1;
    }
    if (fseeko(stream, static_cast<off_t>(position), SEEK_SET) != 0) return -1;
    handle->curOffset = static_cast<uint64_t>(cursor);
    return 0;
}

uint64_t image_get_item_size(_VoraFirmwareItem_s* handle) {
    if (!handle) {
        report(fixed_failure(kInvalidParam));
        return 0;
    }
    return handle->itemSize;
}

int image_get_item_type(_VoraFirmwareItem_s* handle) {
    if (!handle) {
        report(fixed_failure(kInvalidParam));
        return -1;
    }
    return static_cast<int>(handle->fileType);
}

int is_item_backup_for_other_item(_VoraFirmwareItem_s* handle, uint32_t* backupId) {
    if (!handle) {
        report(fixed_failure(kNullItemHandle, true));
        return -1;
    }
    if (backupId) *backupId = handle->backupItemId;
    return handle->isBackupItem;
}

int64_t image_get_item_count(FILE* stream, const char* mainType) {
    if (!stream) {
        report(fixed_failure(kInvalidParam));
        return -1;
    }
    ReadFailure why;
    if (!load_header(stream, &why)) {
        report(fixed_failure(text_printf(kCountReadError, why.text())));
        return -1;
    }
    const uint32_t count = ImageDecoder->VoraFirmwareImg->itemCount;
    if (!mainType) return count;
    uint8_t entry[VORA_ITEM_SIZE];
    if (count && !seek_to(stream, VORA_HEADER_SIZE)) {
        report(fixed_failure(text_printf(kBytesReadError, 128u)));
        return -1;
    }
    int64_t matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!read_exact(stream, entry, sizeof entry)) {
            report(fixed_failure(text_printf(kBytesReadError, 128u)));
            return -1;
        }
        if (type_begins_with(reinterpret_cast<const char*>(entry + 32), mainType)) ++matches;
    }
    return matches;
}

// Copies a 32-byte type field up to its first NUL and zero-fills the rest; a 32-character type
// stays unterminated, exactly as stored.
static void copy_type(char out[VORA_TYPE_LEN], const uint8_t* field) {
    size_t n = strnlen(reinterpret_cast<const char*>(field), VORA_TYPE_LEN);
    std::memcpy(out, field, n);
    std::memset(out + n, 0, VORA_TYPE_LEN - n);
}

int image_get_next_item(FILE* stream, uint32_t index, char* mainType, char* subType) {
    if (!stream || !mainType || !subType) {
        report(fixed_failure(kInvalidParam));
        return -1;
    }
    ReadFailure why;
    if (!load_header(stream, &why)) {
        report(fixed_failure(text_printf(kBytesReadError, 64u)));
        return -1;
    }
    const uint32_t count = ImageDecoder->VoraFirmwareImg->itemCount;
    if (index >= count) {
        report(fixed_failure(text_printf(kItemIndexPastTable, index, count - 1u), true));
        return -1;
    }
    uint8_t entry[VORA_ITEM_SIZE];
    if (!seek_to(stream, VORA_HEADER_SIZE + static_cast<uint64_t>(index) * VORA_ITEM_SIZE) ||
        !read_exact(stream, entry, sizeof entry)) {
        report(fixed_failure(text_printf(kNextItemReadError, io_error_text(stream))));
        return -1;
    }
    copy_type(mainType, entry + 32);
    copy_type(subType, entry + 64);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The configuration chain.

int image_cfg_parse(const char* text, size_t length) {
    if (!ImageDecoder || (!text && length)) {
        report(fixed_failure(kInvalidParamLine));
        return -1;
    }
    // Parsed after the items already hung on the record: a pair repeated across both is refused too.
    const std::string_view cfgText = length ? std::string_view(text, length) : std::string_view();
    Configuration cfg;
    cfg.itemTotal = ImageDecoder->itemTotal;
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) cfg.items.push_back(*e);
    std::string notes;
    const Failure failure = parse_configuration(cfgText, kCfgFileName, &cfg, &notes);
    std::fputs(notes.c_str(), stdout);
    if (failure) {
        // A text without a list header is refused before its lines are read, and leaves the chain;
        // any other failure takes the chain away. itemTotal is only written on success.
        if (has_list_header(cfgText)) image_cfg_free();
        report(failure);
        return -1;
    }
    image_cfg_free();
    filelist_t** tail = &ImageDecoder->fileList;
    for (const filelist_t& item : cfg.items) {
        auto* node = static_cast<filelist_t*>(std::calloc(1, sizeof(filelist_t)));
        if (!node) {
            report_failure("cannot read configuration file", kCfgFileName, "not enough memory");
            image_cfg_free();
            return -1;
        }
        *node = item;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    ImageDecoder->itemTotal = cfg.itemTotal;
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
