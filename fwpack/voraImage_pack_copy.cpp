// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Copying one source into the image, and the writer that gathers small writes.
#include "fwpack/voraImage_pack_copy.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fixed_texts.h"
#include "base/progress.h"
#include "base/sha1.h"
#include "base/text_printf.h"
#include "base/unique_fd.h"
#include "image/sparse_format.h"

namespace {

// Writes at least this long go out at once rather than through the gathering buffer.
constexpr size_t kDirectWrite = size_t{64} << 10;

// The probe looks at the first 8192 bytes of a source.
constexpr size_t kProbeLength = 8192;

// What the probe says of the first data of a source. A start shorter than the probe's length reads
// as zeros beyond its end.
SparseVerdict probe_sparse(const uint8_t* bytes, size_t length) {
    uint8_t head[kProbeLength];
    if (length < kProbeLength) {
        std::memset(head, 0, sizeof head);
        std::memcpy(head, bytes, length);
        bytes = head;
    }
    return sparse_probe(bytes, kProbeLength);
}

}  // namespace

ImageWriter::ImageWriter(OutputFile& out) : out_(out), buffer_(static_cast<uint8_t*>(std::malloc(kCapacity))) {}

bool ImageWriter::write(uint64_t offset, const void* data, size_t length) {
    if (used_ > 0) {
        const uint64_t end = start_ + used_;
        // Alignment padding (at most three bytes) is too short to be anybody else's stretch.
        const bool continues = offset >= end && offset - end < 4;
        if (continues && length < kDirectWrite && used_ + (offset - end) + length <= kCapacity) {
            std::memset(buffer_.get() + used_, 0, static_cast<size_t>(offset - end));
            used_ += static_cast<size_t>(offset - end);
            std::memcpy(buffer_.get() + used_, data, length);
            used_ += length;
            return true;
        }
        if (!flush()) return false;
    }
    if (length >= kDirectWrite) return out_.write_at(data, length, offset);
    start_ = offset;
    std::memcpy(buffer_.get(), data, length);
    used_ = length;
    return true;
}

bool ImageWriter::flush() {
    if (used_ == 0) return true;
    const size_t n = used_;
    used_ = 0;
    return out_.write_at(buffer_.get(), n, start_);
}

CopyOutcome copy_source(PackSource& s, PackRegion* region, DataReader& reader, ImageWriter& out, Failure* probeNote) {
    const bool digest = !s.records.empty() && !s.digestOnWorker;
    // A source digested on a worker is counted there, once.
    const bool counted = !s.digestOnWorker;
    // O_NONBLOCK: a source swapped for a named pipe fails to read instead of waiting for a writer.
    const UniqueFd file(open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return {CopyOutcome::open_failed, errno};

    sha1_context sha;
    if (digest) sha1_starts(&sha);
    uint32_t crc = CRC_INIT;
    bool probed = false;
    int writeError = 0;
    const bool read = reader.read(
        file.get(), 0, s.size,
        [&](uint64_t offset, uint8_t* bytes, size_t length) {
            if (!probed) {
                probed = true;
                SparseVerdict probe = probe_sparse(bytes, length);
                s.fileType = probe.sparse ? VORA_FILETYPE_SPARSE : VORA_FILETYPE_NORMAL;
                *probeNote = std::move(probe.note);
            }
            crc = crc32(crc, bytes, length);
            if (digest) sha1_update(&sha, bytes, static_cast<int32_t>(length));
            if (!out.write(s.dataOffset + offset, bytes, length)) {
                writeError = errno;
                return false;
            }
            if (counted) progress_add(length);
            return true;
        },
        [&](uint64_t, uint64_t length) {
            probed = true;  // a source that starts with a hole has no header
            crc = crc32_zeros(crc, length);
            if (digest) sha1_update_zeros(&sha, length);
            if (counted) progress_add(length);
            return true;
        });
    if (writeError) return {CopyOutcome::write_failed, writeError};
    if (!read || !reader.check_size(file.get(), s.size)) return read_outcome(reader.failure());
    // A file may give more than its status says (a size of 0 that still reads data).
    uint8_t more;
    const ssize_t extra = pread(file.get(), &more, 1, static_cast<off_t>(s.size));
    if (extra < 0) return {CopyOutcome::read_failed, errno};
    if (extra > 0) return {CopyOutcome::changed_size, 0};

    if (region) region->crc = crc;
    if (digest) sha1_finish(&sha, s.digest);
    return {};
}

CopyOutcome read_outcome(const ReadFailure& why) {
    // A read that ends inside the size the status gave is the file changing size.
    if (why.kind == ReadFailure::read_error) return {CopyOutcome::read_failed, why.error};
    return {CopyOutcome::changed_size, 0};
}

Failure copy_failure(const CopyOutcome& r, const std::string& path, const std::string& targetPath) {
    switch (r.kind) {
        case CopyOutcome::ok: break;
        case CopyOutcome::open_failed: {
            // Ours says why; the fixed line is the packer's own.
            Failure f = failure("cannot open source file", path, std::strerror(r.error), r.error);
            f.fixed = text_printf(kSourceFileOpenFailed, path.c_str());
            return f;
        }
        case CopyOutcome::read_failed: return failure("cannot read source file", path, std::strerror(r.error), r.error);
        case CopyOutcome::changed_size: return failure("source file", path, "changed size while it was packed");
        case CopyOutcome::write_failed: {
            // Ours names the image; the fixed line is the packer's own.
            Failure f = failure("cannot write target file", targetPath, std::strerror(r.error), r.error);
            f.fixed = text_printf(kImageWriteFailed, std::strerror(r.error));
            return f;
        }
    }
    return {};
}
