// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Copying sources into the image being packed: the writer that gathers the main thread's small
// writes into few large ones, and the copy of one source through the data reader, which keeps its
// checksum, probes it for the sparse header and, when asked, makes its digest on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/data_reader.h"
#include "base/output_file.h"
#include "base/report.h"
#include "fwpack/voraImage_pack_plan.h"

// Writes at increasing offsets of an output; writes that continue one another (or leave only
// alignment padding between them) are gathered and go out together. Bytes skipped over stay
// unwritten: they read as zeros (holes), or are written by someone else (digest records).
class ImageWriter {
public:
    static constexpr size_t kCapacity = size_t{1} << 20;

    explicit ImageWriter(OutputFile& out);
    // false when the buffer could not be allocated.
    bool ok() const { return buffer_ != nullptr; }
    // false with errno set.
    bool write(uint64_t offset, const void* data, size_t length);
    bool flush();

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    OutputFile& out_;
    std::unique_ptr<uint8_t, Free> buffer_;
    uint64_t start_ = 0;  // offset of the gathered bytes
    size_t used_ = 0;
};

// How a copy ended.
struct CopyOutcome {
    enum Kind { ok, open_failed, read_failed, changed_size, write_failed };
    Kind kind = ok;
    int error = 0;  // errno of the failed call
};

// Copies `source` into `out` at its data offset: its checksum into `region` (when it has one), its
// sparse mark into source.fileType and, when its records need it and no worker makes it, its SHA-1
// digest into source.digest. A source that changes size (or gives more than its status says)
// fails. Its bytes count on the progress line unless a worker digests it (and counts them). The
// sparse probe's message about its first bytes, if any, goes to `probeNote`.
CopyOutcome copy_source(PackSource& source, PackRegion* region, DataReader& reader, ImageWriter& out,
                        Failure* probeNote);

// The outcome of a read that failed as `why` says.
CopyOutcome read_outcome(const ReadFailure& why);

// The failure of a copy (or digest read) of the source at `path` into the image at `targetPath`.
Failure copy_failure(const CopyOutcome& outcome, const std::string& path, const std::string& targetPath);
