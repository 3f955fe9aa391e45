// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// An image file opened by a command, its header and table read once, and the image check.
#include "image/image_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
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

namespace {

// The decoder's fixed text, after "image NAME: REASON" when the image has a name: the fixed text
// says neither which file nor what is wrong with it.
Failure check_failure(std::string_view name, const std::string& reason, std::string fixed) {
    Failure f = name.empty() ? Failure{} : failure("image", name, reason);
    f.fixed = std::move(fixed);
    return f;
}

// What is wrong with an image whose checksum does not match: most often, that it is not whole.
std::string mismatch_reason(const ImageCheck& c, uint64_t headerSize, bool sized, uint64_t fileSize) {
    if (sized && fileSize < headerSize)
        return text_printf("cut short (%" PRIu64 " bytes, its header says %" PRIu64 ")", fileSize, headerSize);
    if (sized && fileSize > headerSize)
        return text_printf("longer than its header says (%" PRIu64 " bytes, its header says %" PRIu64 ")", fileSize,
                           headerSize);
    return text_printf("its checksum does not match (computed 0x%x, stored 0x%x)", c.computed, c.stored);
}

}  // namespace

Failure magic_fault(const _VoraFirmwareImg_s& header, std::string_view name) {
    if (header.magic == VORA_IMAGE_MAGIC) return {};
    return check_failure(name, wrong_magic_reason(header.magic), kMagicNotMatch);
}

void checksum_verdict(ImageCheck* c, const _VoraFirmwareImg_s& header, std::string_view name, bool sized,
                      uint64_t fileSize) {
    c->summed = true;
    if (c->mismatch())
        c->failure = check_failure(name, mismatch_reason(*c, header.imageSize, sized, fileSize), kCrcCheckFail);
}

ImageCheck check_image(int fd, const _VoraFirmwareImg_s& header, std::string_view name) {
    ImageCheck c;
    c.headerRead = true;
    c.stored = header.crc;
    c.failure = magic_fault(header, name);
    if (c.failure) return c;
    // A span that cannot be read is a failed check, whatever checksum the header claims.
    struct stat st;
    const bool sized = fstat(fd, &st) == 0;
    const uint64_t size = sized ? static_cast<uint64_t>(st.st_size) : 0;
    progress_start("checking", size > header.crcOffset ? size - header.crcOffset : 0);
    c.failure = image_file_crc(fd, header.crcOffset, name, &c.computed, progress_add);
    progress_finish();
    if (!c.failure) checksum_verdict(&c, header, name, sized, size);
    return c;
}

ImageCheck header_unread(const ReadFailure& why, std::string_view name, uint64_t fileSize) {
    ImageCheck c;
    const std::string reason = why.kind == ReadFailure::ended_early
                                   ? text_printf("too short for an image (%" PRIu64 " bytes, its header alone is %u)",
                                                 fileSize, unsigned{VORA_HEADER_SIZE})
                                   : why.text();
    c.failure = check_failure(name, reason, text_printf(kHeaderReadError, unsigned{VORA_HEADER_SIZE}, why.text()));
    if (why.kind == ReadFailure::read_error && !name.empty()) c.failure.subject = "cannot read image";
    return c;
}

void print_checksum_lines(const ImageCheck& c) {
    if (!c.summed) return;
    say(text_printf(kComputedCrcLine, c.computed) + text_printf(kStoredCrcLine, c.stored));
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
    if (!read_header(&why)) return header_unread(why, path_, file_size());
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
