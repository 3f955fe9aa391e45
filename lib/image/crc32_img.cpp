// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum of a file span: reads an open stream from an offset to its end and feeds the
// bytes to the checksum kernel. Holes of a sparse file are not read: their zero bytes are accounted
// for in O(log n).
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <string_view>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/fixed_texts.h"
#include "base/report.h"
#include "image/crc32_img.h"
#include "image/voraImage.h"

namespace {

// A span of the file being checksummed and whom to tell of the bytes done.
struct CrcJob {
    int fd;
    std::string_view name;  // of the image, for messages ("" when it has none)
    void (*progress)(uint64_t);
};

// "cannot read image NAME: REASON" (the image unnamed when the stream was not opened as one).
Failure read_failed(const CrcJob& job, const std::string& reason) {
    return job.name.empty() ? failure("cannot read", "the image", reason)
                            : failure("cannot read image", job.name, reason);
}

// Advances `reg` over the bytes of a regular file from `offset` to `end`, by its data ranges.
Failure crc_file_span(const CrcJob& job, uint64_t offset, uint64_t end, uint32_t* reg) {
    DataReader reader;
    if (!reader.ok()) return read_failed(job, "not enough memory");
    uint32_t r = *reg;
    const auto done = [&](uint64_t n) {
        if (job.progress) job.progress(n);
    };
    const bool read = reader.read(
        job.fd, offset, end,
        [&](uint64_t, const uint8_t* data, size_t n) {
            r = crc32(r, data, n);
            done(n);
            return true;
        },
        [&](uint64_t, uint64_t n) {
            r = crc32_zeros(r, n);
            done(n);
            return true;
        });
    if (!read) return read_failed(job, reader.failure().text());
    *reg = r;
    return {};
}

// A span of a file checksummed on a thread of its own.
struct Segment {
    const CrcJob* job;
    uint64_t begin, end;
    uint32_t reg = CRC_INIT;
    Failure failure;
};

void* segment_main(void* arg) {
    auto* s = static_cast<Segment*>(arg);
    s->failure = crc_file_span(*s->job, s->begin, s->end, &s->reg);
    return nullptr;
}

// Bytes of [offset, end) that lie in data ranges.
uint64_t data_bytes(int fd, uint64_t offset, uint64_t end) {
    uint64_t total = 0;
    DataRanges ranges(fd, end, offset);
    FileRange range;
    while (ranges.next(range)) {
        if (range.data) total += range.length;
    }
    return total;
}

// Where each of `n` segments of [offset, end) begins: where the data before it reaches i/n of all
// the data, moved down to a page boundary. cut[n] is `end`.
void cut_by_data(int fd, uint64_t offset, uint64_t end, uint64_t data, unsigned n, uint64_t* cut) {
    cut[0] = offset;
    for (unsigned i = 1; i <= n; ++i) cut[i] = end;
    DataRanges ranges(fd, end, offset);
    FileRange range;
    uint64_t seen = 0;
    unsigned next = 1;
    while (next < n && ranges.next(range)) {
        if (!range.data) continue;
        while (next < n && seen + range.length > data / n * next) {
            uint64_t at = (range.offset + (data / n * next - seen)) & ~uint64_t{4095};
            if (at < cut[next - 1]) at = cut[next - 1];
            cut[next++] = at;
        }
        seen += range.length;
    }
}

// Advances `reg` over [offset, end) of a regular file. A span with much data is cut into a few
// segments that are read and checksummed side by side and then joined with crc32_combine: reading
// the page cache and folding both cost about as much, so one thread alone would run at half the
// reading speed. The cuts share out the data, not the span, so that a file whose data lies in one
// corner of its holes (a file system image) keeps every thread busy.
Failure crc_file(const CrcJob& job, uint64_t offset, uint64_t end, uint32_t* reg) {
    constexpr unsigned kMaxSegments = 4;
    constexpr uint64_t kMinSegment = uint64_t{64} << 20;  // data bytes
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const uint64_t data = data_bytes(job.fd, offset, end);
    unsigned n = static_cast<unsigned>(data / kMinSegment);
    if (n > kMaxSegments) n = kMaxSegments;
    if (cpus > 0 && n > static_cast<unsigned long>(cpus)) n = static_cast<unsigned>(cpus);
    if (n < 2) return crc_file_span(job, offset, end, reg);

    uint64_t cut[kMaxSegments + 1];
    cut_by_data(job.fd, offset, end, data, n, cut);
    Segment seg[kMaxSegments];
    pthread_t threads[kMaxSegments];
    bool started[kMaxSegments] = {};
    for (unsigned i = 0; i < n; ++i) {
        seg[i].job = &job;
        seg[i].begin = cut[i];
        seg[i].end = cut[i + 1];
    }
    // Segment 0 runs on this thread; a segment whose thread cannot start runs here afterwards.
    for (unsigned i = 1; i < n; ++i) started[i] = pthread_create(&threads[i], nullptr, segment_main, &seg[i]) == 0;
    segment_main(&seg[0]);
    for (unsigned i = 1; i < n; ++i) {
        if (started[i]) {
            pthread_join(threads[i], nullptr);
        } else {
            segment_main(&seg[i]);
        }
    }
    uint32_t total = *reg;
    for (unsigned i = 0; i < n; ++i) {
        if (seg[i].failure) return std::move(seg[i].failure);
        total = crc32_combine(total, seg[i].reg, seg[i].end - seg[i].begin);
    }
    *reg = total;
    return {};
}

// The reason for an offset no file position can hold.
std::string offset_too_large(uint64_t offset) {
    return std::string(strerror(EINVAL)) + " (seeking to offset " + std::to_string(offset) + ")";
}

// Advances `reg` over the bytes from the stream's position to its end (streams that are not
// regular files).
Failure crc_stream_to_end(FILE* stream, uint32_t* reg) {
    const CrcJob unnamed{-1, {}, nullptr};
    DataReader reader;  // only its block
    if (!reader.ok()) return read_failed(unnamed, "not enough memory");
    for (;;) {
        const size_t got = fread(reader.block(), 1, DataReader::kBlock, stream);
        if (got == 0) break;
        *reg = crc32(*reg, reader.block(), got);
    }
    if (ferror(stream)) return read_failed(unnamed, strerror(errno));
    return {};
}

}  // namespace

Failure image_file_crc(int fd, uint64_t offset, std::string_view name, uint32_t* crc, void (*progress)(uint64_t)) {
    const CrcJob job{fd, name, progress};
    if (offset > static_cast<uint64_t>(INT64_MAX)) return read_failed(job, offset_too_large(offset));
    struct stat st;
    if (fstat(fd, &st) != 0) return read_failed(job, strerror(errno));
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    uint32_t reg = CRC_INIT;
    if (offset < end) {
        Failure f = crc_file(job, offset, end, &reg);
        if (f) return f;
    }
    *crc = reg;
    return {};
}

uint32_t calc_img_crc(FILE* stream, uint64_t offset) {
    if (stream == nullptr) {
        report(fixed_failure(kBadParam));
        return CRC_INIT;
    }
    uint32_t crc = CRC_INIT;
    Failure f;
    const int fd = fileno(stream);
    struct stat st;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        f = read_failed({fd, {}, nullptr}, offset_too_large(offset));
    } else if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        f = image_file_crc(fd, offset, {}, &crc);
    } else if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        f = read_failed({fd, {}, nullptr},
                        std::string(strerror(errno)) + " (seeking to offset " + std::to_string(offset) + ")");
    } else {
        f = crc_stream_to_end(stream, &crc);
    }
    // The stream ends up at the end of the file, even from an offset past it.
    fseeko(stream, 0, SEEK_END);
    if (!f) return crc;
    report(f);
    return CRC_INIT;
}
