// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What the unpacker (-d) and the extractor (-x) share: the file name an item gets, the rule for
// types that can name a file, the guard against writing over the archive, reading one item's data
// out of the image, and the one read of a whole image that checks its seal over the very bytes it
// hands out.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/data_reader.h"
#include "image/image_file.h"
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
Failure item_read_failure(const char* text);  // the failure item_read_failed() reports

// Why the data of entry `e` cannot be read from the file ("unexpected end of file", or the
// system's text for EOVERFLOW when its end is past any file position), or null when it can. An
// empty item can be read wherever it lies.
const char* span_fault(const ItemTable& table, const _VoraFirmwareItem_s& e);

// Reads the data of entry `e` of the image open as `fd`, in order: data to onData(offset in the
// item, bytes, length), holes to onHole(offset in the item, length); either returns false to stop
// (having reported why). An empty item reads nothing wherever it lies. Data that lies outside the
// file, a failed read and a file that changed its size while it was read are reported and give
// false.
template <class OnData, class OnHole>
bool read_item(DataReader& reader, int fd, const ItemTable& table, const _VoraFirmwareItem_s& e, OnData&& onData,
               OnHole&& onHole) {
    if (e.itemSize == 0) return true;
    if (const char* fault = span_fault(table, e)) return item_read_failed(fault);
    const uint64_t begin = e.dataOffset, end = begin + e.itemSize;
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

// A stretch [begin, end) of an image, within the file, that a command writes out.
struct Span {
    uint64_t begin, end;
};

// Where the pieces of the spans go, in file order: begin(span) before its first piece (an empty
// span too), piece(span, offset in the span, bytes, length) for its data and, with null bytes, its
// holes, end(span) after its last. Failures are the receiver's to keep: the read goes on, for
// the seal's verdict.
class SpanSink {
public:
    virtual void begin(size_t span) = 0;
    virtual void piece(size_t span, uint64_t at, const uint8_t* bytes, uint64_t length) = 0;
    virtual void end(size_t span) = 0;

protected:
    ~SpanSink() = default;
};

// One read of the whole image, its header and table read before, from its first byte to the size
// it had when it was opened: the image check as check_image() gives it, computed over exactly the
// bytes handed to `sink`, and the bytes of every span handed to `sink` as they pass (with the
// progress line). The header and table must read as they did before: otherwise the check fails
// ("cannot read image PATH: it changed while it was read"), as it does for a file that changed
// its size. `spanCrcs`, when given, gets the checksum (from CRC_INIT) of each span's bytes alone.
// What was handed out may be used only when the check is sound.
ImageCheck read_sealed(DataReader& reader, const ImageFile& image, const std::vector<Span>& spans, SpanSink& sink,
                       std::vector<uint32_t>* spanCrcs = nullptr);
