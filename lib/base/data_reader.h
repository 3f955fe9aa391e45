// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Reading files by their data ranges, for every command that reads large files (pack, check,
// verify, unpack, and the block list tool): only where a file has data is read; holes read as zeros
// and are accounted for without being read. One block size, one answer to a short read. Header-only,
// so that the separate block list program can use it without linking anything of fwpack.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// How a read of a file failed.
struct ReadFailure {
    enum Kind { none, read_error, ended_early, changed_size };
    Kind kind = none;
    int error = 0;  // errno, for a read_error

    // The system's text, or words of our own where there is no system error.
    const char* text() const {
        switch (kind) {
            case read_error: return std::strerror(error);
            case ended_early: return "unexpected end of file";
            case changed_size: return "the file changed size while it was read";
            case none: break;
        }
        return "no error";
    }
};

// Reads stretches of files in blocks of kBlock bytes into a page-aligned buffer it owns, and hands
// them to the caller in file order: data to onData(offset, bytes, length) (the bytes are the
// caller's to change until the next piece), holes to onHole(offset, length); either returns false
// to stop the read. A read that ends before the stretch does (the file shrank) is a failure, as is
// a failed read; the file's size can be checked at the end.
class DataReader {
public:
    // Small enough to stay in the level 2 cache while it is read, checksummed, hashed and
    // written (1 MiB measured a sixth to a third slower); large enough to keep calls cheap.
    static constexpr size_t kBlock = size_t{256} << 10;

    DataReader() : block_(static_cast<uint8_t*>(std::aligned_alloc(4096, kBlock))) {}
    // false when the buffer could not be allocated.
    bool ok() const { return block_ != nullptr; }
    uint8_t* block() { return block_.get(); }

    // Reading ahead, for a program that streams one large input: the next blocks of a stretch
    // are read on a thread of the reader's own while the caller works on the current one, so
    // that reading a page-cached file and working on its bytes take the time of the slower of
    // the two, not of both (a fifth less for blocksieve, measured). The pieces, their order and
    // the failures are the same; a piece's bytes are the caller's until its callback returns.
    // Where the buffers or the thread cannot be had, the reader reads as without it.
    void set_read_ahead(bool on) { readAhead_ = on; }

    // Reads [begin, end) of `fd`. With `align` > 1 every data range is widened to multiples of
    // `align` (counted from the start of the file), so each piece begins on such a boundary and,
    // but at `end`, is a whole number of them. false when the read stopped: failure() then says
    // what the file did, or is `none` when a callback stopped it.
    template <class OnData, class OnHole>
    bool read(int fd, uint64_t begin, uint64_t end, OnData&& onData, OnHole&& onHole, uint64_t align = 1) {
        failure_ = {};
        uint64_t pos = begin;
        DataRanges ranges(fd, end, begin);
        FileRange range;
        while (ranges.next(range)) {
            if (!range.data) continue;
            uint64_t from = range.offset / align * align;
            uint64_t to = (range.offset + range.length + align - 1) / align * align;
            if (from < pos) from = pos;
            if (to > end) to = end;
            if (to <= pos) continue;
            if (from > pos && !onHole(pos, from - pos)) return false;
            if (!read_span(fd, from, to, onData)) return false;
            pos = to;
        }
        return pos >= end || onHole(pos, end - pos);
    }

    // true when the file still has `size` bytes; otherwise a `changed_size` failure.
    bool check_size(int fd, uint64_t size) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            failure_ = {ReadFailure::read_error, errno};
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) != size) {
            failure_ = {ReadFailure::changed_size, 0};
            return false;
        }
        return true;
    }

    const ReadFailure& failure() const { return failure_; }

private:
    static constexpr size_t kAhead = 3;  // blocks read ahead of the caller
    // The shortest stretch read ahead: a thread and its hand-overs cost about 0.1 ms, which a
    // stretch of two blocks does not win back (300 KiB files packed a third slower, measured).
    static constexpr uint64_t kAheadFrom = 16 * kBlock;

    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t, Free>;

    template <class OnData>
    bool read_span(int fd, uint64_t from, uint64_t to, OnData& onData) {
        if (readAhead_ && to - from >= kAheadFrom && ahead_buffers()) {
            try {
                return read_span_ahead(fd, from, to, onData);
            } catch (const std::system_error&) {
                // No thread to be had: read as without it (nothing was handed out yet).
            }
        }
        for (uint64_t at = from; at < to;) {
            const size_t want = to - at < kBlock ? static_cast<size_t>(to - at) : kBlock;
            const ssize_t got = pread_full(fd, block_.get(), want, at);
            if (!whole(got, errno, want) || !onData(at, block_.get(), want)) return false;
            at += want;
        }
        return true;
    }

    // Whether a read of `want` bytes that gave `got` (errno `error` when negative) read them all;
    // otherwise the failure is recorded: a short read inside the stretch means the file shrank.
    bool whole(ssize_t got, int error, size_t want) {
        if (got < 0)
            failure_ = {ReadFailure::read_error, error};
        else if (static_cast<size_t>(got) != want)
            failure_ = {ReadFailure::ended_early, 0};
        return got >= 0 && static_cast<size_t>(got) == want;
    }

    bool ahead_buffers() {
        for (Buffer& b : ahead_) {
            if (!b) b.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, kBlock)));
            if (!b) return false;
        }
        return true;
    }

    // One piece as the read-ahead thread left it.
    struct AheadPiece {
        ssize_t got = 0;
        int error = 0;
    };

    // read_span with the reads on a thread of their own, kAhead blocks ahead at the most. Throws
    // std::system_error (before any piece is handed out) when the thread cannot be started.
    template <class OnData>
    bool read_span_ahead(int fd, uint64_t from, uint64_t to, OnData& onData) {
        const uint64_t count = (to - from + kBlock - 1) / kBlock;
        auto want = [&](uint64_t i) {
            const uint64_t left = to - from - i * kBlock;
            return left < kBlock ? static_cast<size_t>(left) : kBlock;
        };
        std::mutex m;
        std::condition_variable changed;
        uint64_t produced = 0, consumed = 0;
        bool stop = false;
        AheadPiece pieces[kAhead];
        std::thread reader([&] {
            for (uint64_t i = 0; i < count; ++i) {
                {
                    std::unique_lock<std::mutex> lock(m);
                    changed.wait(lock, [&] { return stop || produced - consumed < kAhead; });
                    if (stop) return;
                }
                const ssize_t got = pread_full(fd, ahead_[i % kAhead].get(), want(i), from + i * kBlock);
                const int error = got < 0 ? errno : 0;
                std::lock_guard<std::mutex> lock(m);
                pieces[i % kAhead] = {got, error};
                ++produced;
                changed.notify_all();
                if (got != static_cast<ssize_t>(want(i))) return;  // the caller stops at this piece
            }
        });
        bool ok = true;
        for (uint64_t i = 0; i < count && ok; ++i) {
            AheadPiece piece;
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return produced > i; });
                piece = pieces[i % kAhead];
            }
            ok = whole(piece.got, piece.error, want(i)) && onData(from + i * kBlock, ahead_[i % kAhead].get(), want(i));
            std::lock_guard<std::mutex> lock(m);
            consumed = i + 1;
            changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
            changed.notify_all();
        }
        reader.join();
        return ok;
    }

    Buffer block_;
    Buffer ahead_[kAhead];
    bool readAhead_ = false;
    ReadFailure failure_;
};
