// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The packer's copy machinery: a source file read by its data ranges, the image being written with
// the checksum of its data area, and the copy of one source into the image while worker threads
// digest the same bytes. A digest may finish after the copy has moved on to later sources: its
// record's place is reserved in the image and filled once the digest is done.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data_reader.h"
#include "sha1.h"

// Copy block: small enough to stay in the level-2 cache while it is read, checksummed, digested
// and written; large enough to keep system calls cheap.
inline constexpr size_t VORA_COPY_BLOCK = 256u * 1024;
// Largest single read or write.
inline constexpr size_t VORA_IO_BLOCK = 1u << 20;

// A source file opened for reading.
class SourceFile {
public:
    SourceFile() = default;
    ~SourceFile() { close(); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    bool open(const std::string& path);
    bool stat();  // fills size() and is_regular()
    void close();
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    bool is_regular() const { return regular_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    bool regular_ = false;
};

// The image file being written. Data is appended at or after the current end; gap bytes and holes
// read as zeros. From start_checksum() on, every appended byte (written, padded, left as a hole or
// reserved) belongs to the data area, whose checksum is kept piece by piece: a reserved stretch is a
// piece of its own whose checksum is known only when it is filled.
class ImageWriter {
public:
    explicit ImageWriter(int fd) : fd_(fd) {}

    uint64_t position() const { return end_; }
    // Writes `n` zero bytes at the end (to reserve the header and the table).
    bool write_zeros(uint64_t n);
    void start_checksum();

    // Appends at `offset` (>= position()), with zero bytes before it.
    bool append_at(uint64_t offset, const void* data, size_t len);
    // Appends `n` zero bytes as a hole: nothing is written.
    void append_hole(uint64_t n);
    // Appends `len` bytes at `offset` (>= position()) whose content comes later through fill(),
    // which takes the ticket returned here.
    bool reserve_at(uint64_t offset, size_t len, size_t* ticket);
    // Writes the content of a reserved stretch.
    bool fill(size_t ticket, const void* data);
    // Overwrites bytes before the data area (the header and the table).
    bool overwrite(uint64_t offset, const void* data, size_t len);
    // The data area's checksum; every reserved stretch must have been filled.
    uint32_t data_checksum() const;
    // Sets the file's length to position() (a trailing hole needs it).
    bool finish();

private:
    struct Piece {
        uint32_t crc;
        uint64_t length;
        uint64_t offset;   // where a reserved piece lies
    };
    bool pad_to(uint64_t offset);
    bool pwrite_all(uint64_t offset, const uint8_t* data, size_t len);
    void close_piece();

    int fd_;
    uint64_t end_ = 0;       // logical end of the image
    uint64_t written_ = 0;   // end of the bytes actually written (the rest up to end_ is a hole)
    bool summing_ = false;
    uint32_t crc_ = 0xFFFFFFFFu;  // the open piece
    uint64_t pieceLength_ = 0;
    std::vector<Piece> pieces_;
};

// The digest of one source, computed on a worker thread from the blocks the copy hands over.
class DigestJob {
public:
    static constexpr unsigned kSlots = 8;

    DigestJob() = default;
    ~DigestJob();
    DigestJob(const DigestJob&) = delete;
    DigestJob& operator=(const DigestJob&) = delete;

    // Allocates the blocks and starts the worker (or falls back to digesting on the caller's
    // thread). false when the blocks cannot be allocated.
    bool start();
    // A free block to read the next piece of the source into (waits for the worker if needed).
    uint8_t* acquire();
    // Hands the block from acquire() over, holding `length` bytes.
    void submit(uint8_t* block, size_t length);
    // Hands over `n` zero bytes (a hole of the source).
    void submit_zeros(uint64_t n);
    // No more input: the digest completes on the worker.
    void close_input();
    // Whether close_input() has been called.
    bool input_closed() const { return closed_; }
    // Whether the digest is complete (after close_input()).
    bool done();
    // Waits for the digest and returns it.
    const uint8_t* wait();

private:
    struct Work {
        uint8_t* block;   // null: `length` zero bytes
        uint64_t length;
    };
    static void* worker_main(void* self);
    void digest(const Work& w);

    uint8_t* blocks_ = nullptr;  // kSlots blocks of VORA_COPY_BLOCK bytes
    bool threaded_ = false;
    pthread_t thread_{};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
    pthread_cond_t progress_ = PTHREAD_COND_INITIALIZER;
    Work queue_[kSlots * 2] = {};
    uint64_t submitted_ = 0, consumed_ = 0;
    uint64_t slotUse_[kSlots] = {};  // per block: 1 + the work item that last used it (0: free)
    unsigned nextSlot_ = 0;
    bool closed_ = false, finished_ = false;
    sha1_context sha_{};
    uint8_t digest_[20] = {};
};

enum class CopyStatus { ok, read_failed, write_failed, size_changed, no_memory };

struct CopyResult {
    CopyStatus status = CopyStatus::ok;
    int error = 0;          // errno of the failed call
    uint64_t bytes = 0;     // bytes of the source copied
    bool sparse = false;    // the source starts with a sparse image header
};

// Copies `src` whole into `out` at `dataOffset`, probing its start for the sparse image header.
// With a job, every byte is also handed to it (the job is started here and its input closed at
// the end; its digest may still be running when this returns). `block` is the caller's buffer of
// VORA_COPY_BLOCK bytes for copies without a job. `before_probe_message` runs before the sparse
// probe when it is about to print a message (so that earlier output can be flushed first).
CopyResult copy_source(SourceFile& src, ImageWriter& out, uint64_t dataOffset, DigestJob* job, uint8_t* block,
                       void (*before_probe_message)(void*), void* context);
// Writes the message of a failed copy of `path` to standard error.
void report_copy_failure(const CopyResult& r, const std::string& path);
