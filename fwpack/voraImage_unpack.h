// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What the unpacker (-d) and the extractor (-x) share: the file name an item gets, the rule for
// types that can name a file, the guard against writing over the archive, and reading one item's
// data out of the image.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/data_reader.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

// subType "." mainType: the file -d writes an item to.
std::string item_file_name(const _VoraFirmwareItem_s& e);

// Why the item's types cannot name a file inside a directory (an empty type, a '/', a control
// character), or null when they can.
const char* file_name_fault(const _VoraFirmwareItem_s& e);

// Whether the entry `name` of directory `dirFd` (AT_FDCWD: a path) is the archive, same device and
// inode: the entry itself (the archive's own name, a hard link) or, for a symbolic link, the file
// it leads to. Writing that name would put the output over the input. cannot_tell (errno set) when
// a status cannot be taken for any reason but there being nothing: the caller refuses then.
enum class IsArchive { no, yes, cannot_tell };
IsArchive is_archive(int dirFd, const char* name, const struct stat& archive);

// Reports "read item error! [text] \n" (clearing the progress line first) and gives false.
bool item_read_failed(const char* text);

// Reads the data of entry `e` of the image open as `fd`, in order: data to onData(offset in the
// item, bytes, length), holes to onHole(offset in the item, length); either returns false to stop
// (having reported why). An empty item reads nothing wherever it lies. Data that lies outside the
// file, a failed read and a file that changed its size while it was read are reported and give
// false.
template <class OnData, class OnHole>
bool read_item(DataReader& reader, int fd, const ItemTable& table, const _VoraFirmwareItem_s& e, OnData&& onData,
               OnHole&& onHole) {
    if (e.itemSize == 0) return true;
    uint64_t end = 0;
    if (__builtin_add_overflow(e.dataOffset, e.itemSize, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
        return item_read_failed(std::strerror(EOVERFLOW));
    }
    if (end > table.file_size()) return item_read_failed("unexpected end of file");
    const uint64_t begin = e.dataOffset;
    bool hole = false;
    const bool read = reader.read(
        fd, begin, end, [&](uint64_t at, const uint8_t* data, size_t n) { return onData(at - begin, data, n); },
        [&](uint64_t at, uint64_t n) {
            hole = true;
            return onHole(at - begin, n);
        });
    if (!read) return reader.failure().kind == ReadFailure::none ? false : item_read_failed(reader.failure().text());
    // A file cut short reads short where it had data, but past its new end it looks like a hole.
    if (hole && !reader.check_size(fd, table.file_size())) return item_read_failed(reader.failure().text());
    return true;
}
