// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Walking the data ranges and holes of a file, and whole reads and writes. Every command that reads
// large files (pack, check, verify, unpack, and the block list tool) reads only where a file has
// data; holes read as zeros and are accounted for without being read. Header-only, so that the
// separate block list program can use the same walker without linking anything of fwpack.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// One stretch of a file: data to be read, or a hole that reads as zeros.
struct FileRange {
    uint64_t offset;
    uint64_t length;
    bool data;
};

// Yields, in order, ranges that cover [start, end) of an open file exactly. Where the file system
// cannot tell holes apart (no SEEK_DATA), everything is one data range. A range marked as a hole is
// known to read as zeros; a data range may still contain zeros.
class DataRanges {
public:
    DataRanges(int fd, uint64_t end, uint64_t start = 0) : fd_(fd), end_(end), pos_(start) {}

    bool next(FileRange& range) {
        if (pos_ >= end_) return false;
        uint64_t stop = end_;
        bool data = true;
        if (!noHoles_) {
            off_t d = lseek(fd_, static_cast<off_t>(pos_), SEEK_DATA);
            if (d < 0) {
                if (errno == ENXIO) {
                    data = false;  // a hole up to the end of the file
                } else {
                    noHoles_ = true;  // the file system cannot say: read everything
                }
            } else if (static_cast<uint64_t>(d) > pos_) {
                data = false;
                stop = static_cast<uint64_t>(d);
            } else {
                off_t h = lseek(fd_, static_cast<off_t>(pos_), SEEK_HOLE);
                if (h > static_cast<off_t>(pos_)) stop = static_cast<uint64_t>(h);
            }
        }
        if (stop > end_) stop = end_;
        range = {pos_, stop - pos_, data};
        pos_ = stop;
        return true;
    }

private:
    int fd_;
    uint64_t end_;
    uint64_t pos_;
    bool noHoles_ = false;
};

// Reads up to `len` bytes at `offset`, retrying short reads; fewer only at the end of the file.
// The count read, or -1 with errno set.
inline ssize_t pread_full(int fd, void* buf, size_t len, uint64_t offset) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Writes all `len` bytes, at `offset` or, when `offset` is negative, at the file position (for
// files that cannot seek), in calls of at most 1 MiB (larger ones are slower, not faster). false
// with errno set on failure.
inline bool write_full(int fd, const void* data, size_t len, int64_t offset) {
    constexpr size_t kMaxCall = size_t{1} << 20;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const size_t n = len < kMaxCall ? len : kMaxCall;
        const ssize_t w = offset < 0 ? write(fd, p, n) : pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
        if (offset >= 0) offset += w;
    }
    return true;
}
