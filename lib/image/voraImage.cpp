// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The decoder record, the image header cache, and the image stream operations: open, check, close.
#include "image/voraImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crc32.h"
#include "base/le_bytes.h"
#include "base/progress.h"
#include "image/crc32_img.h"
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
        std::fprintf(stderr, "not enough memory\n");
        return nullptr;
    }
    ImageDecoder = dec;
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

void VoraImage_Final(_ImageDecoder_if* decoder) {
    if (!decoder) return;
    std::free(decoder->VoraFirmwareImg);
    decoder->VoraFirmwareImg = nullptr;
    if (ImageDecoder == decoder) ImageDecoder = nullptr;
    std::free(decoder);
}

// ---------------------------------------------------------------------------------------------
// Shared I/O helpers.

const char* vora_io_error_text(FILE* stream) {
    // A read that stopped at the end of the file has no system error; saying "Success" there would
    // only confuse, so end of file gets words of its own.
    if (stream && !ferror(stream) && feof(stream)) return "unexpected end of file";
    return std::strerror(errno);
}

bool vora_read_exact(FILE* stream, void* buffer, size_t size) {
    errno = 0;
    return std::fread(buffer, 1, size, stream) == size;
}

bool vora_seek(FILE* stream, uint64_t offset) {
    clearerr(stream);  // a failed seek must not be told as the end of an earlier read
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return false;
    }
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Loads the header into the cache unless it is already there (a cached crc of 0 means "not
// loaded"). A failed read leaves the cache empty, never half filled.
static bool load_header(FILE* stream) {
    _VoraFirmwareImg_s* cache = ImageDecoder->VoraFirmwareImg;
    if (cache->crc != 0) return true;
    std::memset(cache, 0, sizeof *cache);
    uint8_t bytes[VORA_HEADER_SIZE];
    if (!vora_seek(stream, 0) || !vora_read_exact(stream, bytes, sizeof bytes)) return false;
    vora_header_load(cache, bytes);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Image stream operations.

namespace {

// The archive opened last (a command reads one), by its descriptor, for messages.
struct OpenedArchive {
    int fd = -1;
    std::string path;
};
OpenedArchive g_opened;

}  // namespace

FILE* vora_open_archive(const char* path, const char** reason) {
    const char* why = nullptr;
    if (!reason) reason = &why;
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before fstat could tell.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int saved = errno;
        if (fd >= 0) close(fd);
        errno = saved;
        *reason = std::strerror(saved);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = 0;
        *reason = "not a regular file";
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        const int saved = errno;
        close(fd);
        errno = saved;
        *reason = std::strerror(saved);
        return nullptr;
    }
    g_opened = {fd, path};
    return f;
}

const char* vora_archive_name(FILE* stream) {
    return stream && g_opened.fd >= 0 && fileno(stream) == g_opened.fd ? g_opened.path.c_str() : nullptr;
}

FILE* vora_open_image(const char* path) {
    const char* reason = nullptr;
    FILE* f = vora_open_archive(path, &reason);
    if (!f) report_failure("cannot open image", path, reason);
    return f;
}

FILE* image_open(const char* path) {
    const char* reason = nullptr;
    FILE* f = vora_open_archive(path, &reason);
    // A refusal of ours is told in our form; a failed open in the decoder's own words.
    if (!f && errno == 0) report_failure("cannot open image", path, reason);
    if (!f && errno != 0) std::fprintf(stderr, "image open error! [%s]\n", reason);
    return f;
}

int image_check(FILE* stream) {
    if (!load_header(stream)) {
        std::fprintf(stderr, "cannot read %u bytes  [%s]\n", 64u, vora_io_error_text(stream));
        return -1;
    }
    const _VoraFirmwareImg_s* h = ImageDecoder->VoraFirmwareImg;
    if (h->magic != VORA_IMAGE_MAGIC) {
        std::fprintf(stderr, "the magic number is not match \n");
        return -1;
    }
    // A span that cannot be read is a failed check, whatever checksum the header claims.
    uint32_t crc = 0;
    struct stat st;
    const uint64_t size = fstat(fileno(stream), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    progress_start("checking", size > h->crcOffset ? size - h->crcOffset : 0);
    const bool summed = calc_img_crc_checked(stream, h->crcOffset, &crc, progress_add);
    progress_finish();
    if (!summed) return -1;
    std::printf("crc32==0x%x\n", crc);
    std::printf("ImageDecoder->VoraFirmwareImg->crc==0x%x\n", h->crc);
    if (crc != h->crc) {
        std::fprintf(stderr, "crc check fail !!! \n");
        return -1;
    }
    return 0;
}

int image_close(FILE* stream) {
    if (!stream) return -1;
    if (vora_archive_name(stream)) g_opened = {};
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
        std::fprintf(stderr, "invalid param!");
        return nullptr;
    }
    if (!load_header(stream)) {
        std::fprintf(stderr, "Read error[%s] \n", vora_io_error_text(stream));
        return nullptr;
    }
    const _VoraFirmwareImg_s* h = ImageDecoder->VoraFirmwareImg;
    if (h->magic != VORA_IMAGE_MAGIC) {
        std::fprintf(stderr, "the magic number is not match \n");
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
        std::fprintf(stderr, "cannot read %u bytes  [%s] \n", h->itemCount, why.text());
        return nullptr;
    }
    const std::optional<uint32_t> index = table.find(mainType, subType);
    if (!index) return nullptr;
    auto* found = static_cast<_VoraFirmwareItem_s*>(std::malloc(sizeof(_VoraFirmwareItem_s)));
    if (!found) {
        std::fprintf(stderr, "malloc %u bytes memmory failed \n", 128u);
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
        std::fprintf(stderr, "invalid param!");
        return 0;
    }
    if (handle->curOffset >= handle->itemSize) return 0;
    const uint64_t left = handle->itemSize - handle->curOffset;
    const uint32_t amount = size < left ? size : static_cast<uint32_t>(left);
    uint64_t position = 0;
    if (__builtin_add_overflow(handle->dataOffset, handle->curOffset, &position)) {
        std::fprintf(stderr, "read item error! [%s] \n", std::strerror(EOVERFLOW));
        return 0;
    }
    if (!vora_seek(stream, position) || !vora_read_exact(stream, buffer, amount)) {
        std::fprintf(stderr, "read item error! [%s] \n", vora_io_error_text(stream));
        return 0;
    }
    handle->curOffset += amount;
    return amount;
}

int image_seek_item(FILE* stream, _VoraFirmwareItem_s* handle, int64_t offset, int whence) {
    if (!stream || !handle) {
        std::fprintf(stderr, "invalid param!");
        return -1;
    }
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<int64_t>(handle->curOffset); break;
        case SEEK_END: base = static_cast<int64_t>(handle->itemSize); break;
        default: std::fprintf(stderr, "invalid param for fromwhere!"); return -1;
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
        std::fprintf(stderr, "invalid param!");
        return 0;
    }
    return handle->itemSize;
}

int image_get_item_type(_VoraFirmwareItem_s* handle) {
    if (!handle) {
        std::fprintf(stderr, "invalid param!");
        return -1;
    }
    return static_cast<int>(handle->fileType);
}

int is_item_backup_for_other_item(_VoraFirmwareItem_s* handle, uint32_t* backupId) {
    if (!handle) {
        std::printf("ERR:NULL item handle\n");
        return -1;
    }
    if (backupId) *backupId = handle->backupItemId;
    return handle->isBackupItem;
}

int64_t image_get_item_count(FILE* stream, const char* mainType) {
    if (!stream) {
        std::fprintf(stderr, "invalid param!");
        return -1;
    }
    if (!load_header(stream)) {
        std::fprintf(stderr, "image_get_item_count : Read Err [%s] \n", vora_io_error_text(stream));
        return -1;
    }
    const uint32_t count = ImageDecoder->VoraFirmwareImg->itemCount;
    if (!mainType) return count;
    uint8_t entry[VORA_ITEM_SIZE];
    if (count && !vora_seek(stream, VORA_HEADER_SIZE)) {
        std::fprintf(stderr, "cannot read %u bytes", 128u);
        return -1;
    }
    int64_t matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!vora_read_exact(stream, entry, sizeof entry)) {
            std::fprintf(stderr, "cannot read %u bytes", 128u);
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
        std::fprintf(stderr, "invalid param!");
        return -1;
    }
    if (!load_header(stream)) {
        std::fprintf(stderr, "cannot read %u bytes", 64u);
        return -1;
    }
    const uint32_t count = ImageDecoder->VoraFirmwareImg->itemCount;
    if (index >= count) {
        std::printf("ERR:Item index %u > max %u\n", index, count - 1u);
        return -1;
    }
    uint8_t entry[VORA_ITEM_SIZE];
    if (!vora_seek(stream, VORA_HEADER_SIZE + static_cast<uint64_t>(index) * VORA_ITEM_SIZE) ||
        !vora_read_exact(stream, entry, sizeof entry)) {
        std::fprintf(stderr, "image_get_next_item:Read Err [%s]", vora_io_error_text(stream));
        return -1;
    }
    copy_type(mainType, entry + 32);
    copy_type(subType, entry + 64);
    return 0;
}
