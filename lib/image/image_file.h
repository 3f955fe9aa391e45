// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// An image file as a command reads it: owned by the command, opened once, its header and its item
// table each read once, and the one check of its checksum. Nothing here prints: every failure comes
// back as a value, for the command to report.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/report.h"
#include "base/unique_fd.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

// Opens `path` for reading as an image: a regular file only, and a named pipe is never waited on.
// The descriptor, or none with the failure "cannot open image PATH: REASON" (its `error` the
// system's error number, 0 when the file is refused as not a regular file).
UniqueFd open_image_file(const char* path, struct stat* status, Failure* failure);

// The failure of open_image_file as the decoder's image_open and the unpacker report it: the fixed
// "image open error! [REASON]" for a system error, ours for a file refused as not a regular file.
Failure image_open_failure(const Failure& openFailure);

// What the check of an image found: the stored and the computed checksum, and why it is not sound.
struct ImageCheck {
    bool headerRead = false;  // `stored` is the header's
    bool summed = false;      // `computed` is the checksum of the file
    uint32_t stored = 0, computed = 0;
    Failure failure;  // why the image is not sound (nothing for a sound one)

    bool sound() const { return summed && computed == stored; }
    // The checksum was computed and differs from the stored one (failure: "crc check fail !!! ").
    bool mismatch() const { return summed && computed != stored; }
};

// The check of the image open as `fd`, whose header has been read: its magic number, then the
// checksum of the bytes from the header's crcOffset to the end of the file computed (with the
// progress line) and compared with the stored one. Failures in the decoder's words ("the magic
// number is not match ", "crc check fail !!! "), after ours when the image has a name ("image
// NAME: wrong magic number 0x... (not an image)", "image NAME: cut short (N bytes, its header says
// M)", or the two checksums), and a read that fails as "cannot read image NAME: REASON" ("cannot
// read the image: REASON" without a name).
ImageCheck check_image(int fd, const _VoraFirmwareImg_s& header, std::string_view name);
// The check's steps, for a command that computes the checksum in a read of its own: the failure
// for a wrong magic number (nothing when it is right), and, once `c->computed` is the checksum of
// the file of `fileSize` bytes (`sized` false when its size is unknown), the verdict: `c` summed,
// with the failure check_image() gives for a mismatch.
Failure magic_fault(const _VoraFirmwareImg_s& header, std::string_view name);
void checksum_verdict(ImageCheck* c, const _VoraFirmwareImg_s& header, std::string_view name, bool sized,
                      uint64_t fileSize);
// The check's failure when the header could not be read: "cannot read 64 bytes  [REASON]", after
// "image NAME: too short for an image (N bytes, ...)" or "cannot read image NAME: REASON" when the
// image has a name (its size `fileSize`).
ImageCheck header_unread(const ReadFailure& why, std::string_view name, uint64_t fileSize);
// The two lines of a check whose checksum was computed: "crc32==0x..." and the stored value.
void print_checksum_lines(const ImageCheck& check);

class ImageFile {
public:
    // Opens the image, as open_image_file does.
    Failure open(const char* path);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    const struct stat& status() const { return status_; }
    uint64_t file_size() const { return static_cast<uint64_t>(status_.st_size); }

    // The check of -c, -d, -v and -x: the header read (once), then check_image.
    ImageCheck check();
    // The header (read once, its magic number checked) and the item table, read only once the file
    // is seen to hold it: "cannot read image PATH: REASON" when either cannot be read.
    Failure read_table();

    const _VoraFirmwareImg_s& header() const { return header_; }
    const ItemTable& table() const { return table_; }

private:
    bool read_header(ReadFailure* why);

    UniqueFd fd_;
    std::string path_;
    struct stat status_ {};
    _VoraFirmwareImg_s header_{};
    bool headerRead_ = false;
    ItemTable table_;
};
