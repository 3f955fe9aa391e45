// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Opening the input image, its ext4 magic test, and streaming it: a raw image by its data ranges
// (holes are zero stretches, never read), a sparse image chunk by chunk.
#include "blocksieve/blocksieve_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"
#include "blocksieve/blocksieve_sparse.h"

namespace {

constexpr uint64_t EXT4_MAGIC_OFFSET = 1080;  // superblock at 1024, magic field 56 bytes into it
constexpr unsigned EXT4_MAGIC = 0x53EF;       // the little-endian 0xEF53 read byte by byte

}  // namespace

UniqueFd open_input(const char* path, struct stat* st) {
    // Without O_NONBLOCK a named pipe would wait for a writer forever.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fd;
    if (fstat(fd.get(), st) != 0 || S_ISDIR(st->st_mode)) {
        const int err = S_ISDIR(st->st_mode) ? EISDIR : errno;
        fd.reset();
        errno = err;
        return fd;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

InputImage::InputImage() = default;
InputImage::~InputImage() = default;

bool InputImage::open(const char* path) {
    path_ = path;
    fd_ = open_input(path, &st_);
    if (fd_.get() < 0) {
        report(fixed_failure(text_printf(kRawImageOpenError, path, strerror(errno))));
        return false;
    }
    const off_t end = lseek(fd_.get(), 0, SEEK_END);  // also right for block devices
    fileSize_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    imageSize_ = fileSize_;
    posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!SparseImage::probe(fd_.get())) return true;
    sparse_ = std::make_unique<SparseImage>();
    if (!sparse_->open(fd_.get(), fileSize_, path)) return false;
    imageSize_ = sparse_->image_size();
    return true;
}

bool InputImage::check_magic() {
    if (imageSize_ <= EXT4_MAGIC_OFFSET) {
        report(fixed_failure(text_printf(kRawImageTooShort, path_)));
        return false;
    }
    uint8_t m[2];
    const bool read =
        sparse_ ? sparse_->read_small(EXT4_MAGIC_OFFSET, m, 2) : pread_full(fd_.get(), m, 2, EXT4_MAGIC_OFFSET) == 2;
    if (!read) {
        report(fixed_failure(text_printf(kRawImageMagicReadError, path_)));
        return false;
    }
    const unsigned magic = m[0] * 256u + m[1];
    if (magic != EXT4_MAGIC) {
        report(fixed_failure(text_printf(kExt4MagicMismatch, magic)));
        return false;
    }
    return true;
}

bool InputImage::stream(ImageSink& sink, DataReader& reader) {
    bool ok;
    if (sparse_) {
        ok = sparse_->stream(sink, reader);
    } else {
        ok = reader.read(
            fd_.get(), 0, imageSize_, [&](uint64_t, uint8_t* bytes, size_t n) { return sink.data(bytes, n); },
            [&](uint64_t, uint64_t n) { return sink.zeros(n); }, BLOCK_SIZE);
    }
    // A block device has no size of its own to compare with.
    if (ok && S_ISREG(st_.st_mode)) ok = reader.check_size(fd_.get(), fileSize_);
    return ok || read_failed(reader);
}

// Reports the reader's failure, if there is one; always false.
bool InputImage::read_failed(const DataReader& reader) const {
    if (reader.failure().kind != ReadFailure::none) {
        report(fixed_failure(text_printf(kRawImageReadError, path_, reader.failure().text())));
    }
    return false;
}
