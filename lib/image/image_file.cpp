// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// An image file opened by a command, its header and table read once, and the image check.
#include "image/image_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/progress.h"
#include "base/text_printf.h"
#include "image/crc32_img.h"

UniqueFd open_image_file(const char* path, struct stat* status, Failure* failure) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before fstat could tell.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || fstat(fd.get(), status) != 0) {
        const int error = errno;
        *failure = ::failure("cannot open image", path, std::strerror(error), error);
        return UniqueFd();
    }
    if (!S_ISREG(status->st_mode)) {
        *failure = ::failure("cannot open image", path, "not a regular file");
        return UniqueFd();
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Failure image_open_failure(const Failure& f) {
    if (f.error == 0) return f;
    return fixed_failure(text_printf(kImageOpenError, f.reason.c_str()));
}

ImageCheck check_image(int fd, const _VoraFirmwareImg_s& header, std::string_view name) {
    ImageCheck c;
    c.headerRead = true;
    c.stored = header.crc;
    if (header.magic != VORA_IMAGE_MAGIC) {
        c.failure = fixed_failure(kMagicNotMatch);
        return c;
    }
    // A span that cannot be read is a failed check, whatever checksum the header claims.
    struct stat st;
    const uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    progress_start("checking", size > header.crcOffset ? size - header.crcOffset : 0);
    c.failure = image_file_crc(fd, header.crcOffset, name, &c.computed, progress_add);
    progress_finish();
    c.summed = !c.failure;
    if (c.mismatch()) c.failure = fixed_failure(kCrcCheckFail);
    return c;
}

ImageCheck header_unread(const ReadFailure& why) {
    ImageCheck c;
    c.failure = fixed_failure(text_printf(kHeaderReadError, unsigned{VORA_HEADER_SIZE}, why.text()));
    return c;
}

void print_checksum_lines(const ImageCheck& c) {
    if (!c.summed) return;
    std::printf(kComputedCrcLine, c.computed);
    std::printf(kStoredCrcLine, c.stored);
}

Failure ImageFile::open(const char* path) {
    path_ = path;
    headerRead_ = false;
    Failure f;
    fd_ = open_image_file(path, &status_, &f);
    return f;
}

bool ImageFile::read_header(ReadFailure* why) {
    if (!headerRead_) headerRead_ = read_image_header(fd_.get(), &header_, why);
    return headerRead_;
}

ImageCheck ImageFile::check() {
    ReadFailure why;
    if (!read_header(&why)) return header_unread(why);
    return check_image(fd_.get(), header_, path_);
}

Failure ImageFile::read_table() {
    std::string error;
    const bool read = headerRead_ ? read_table_after(fd_.get(), header_, &table_, &error)
                                  : read_image_table(fd_.get(), &header_, &table_, &error);
    if (read) {
        headerRead_ = true;
        return {};
    }
    return failure("cannot read image", path_, error);
}
