// The packer's copy machinery: a source file read by its data ranges, the image being written with
// its running data-area checksum, and the pipeline that copies one source into the image while a
// worker thread digests the same bytes.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "data_ranges.h"
#include "sha1.h"

// Largest single read or write: bigger calls are slower on these file systems, not faster.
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

// The image file being written. Data is appended at or after the current end; the gap bytes and
// holes read as zeros. From start_checksum() on, every byte appended (written, padded or skipped
// as a hole) goes into the data-area checksum.
class ImageWriter {
public:
    explicit ImageWriter(int fd) : fd_(fd) {}

    uint64_t position() const { return end_; }
    // Writes `n` zero bytes at the end (to reserve the header and the table).
    bool write_zeros(uint64_t n);
    void start_checksum() { summing_ = true; }
    uint32_t data_checksum() const { return crc_; }

    // Appends at `offset` (>= position()), with zero bytes before it; or, for offsets before the end,
    // overwrites bytes outside the checksummed area (the header and the table).
    bool write_at(uint64_t offset, const void* data, size_t len);
    // Appends `n` zero bytes as a hole: nothing is written, the file system keeps them as a hole.
    bool append_hole(uint64_t n);
    // Sets the file's length to position() (a trailing hole needs it). false with errno on failure.
    bool finish();

private:
    bool pad_to(uint64_t offset);
    bool pwrite_all(uint64_t offset, const uint8_t* data, size_t len);

    int fd_;
    uint64_t end_ = 0;       // logical end of the image
    uint64_t written_ = 0;   // end of the bytes actually written (the rest, up to end_, is a hole)
    bool summing_ = false;
    uint32_t crc_ = 0xFFFFFFFFu;
};

enum class CopyStatus { ok, read_failed, write_failed, size_changed };

struct CopyResult {
    CopyStatus status = CopyStatus::ok;
    int error = 0;          // errno of the failed call
    uint64_t bytes = 0;     // bytes of the source copied
    bool sparse = false;    // the source starts with a sparse image header
    uint8_t digest[20] = {};
};

// Copies sources into the image. Owns the copy buffers and the digest worker thread, both made
// once and reused for every source so that memory stays constant.
class CopyPipeline {
public:
    CopyPipeline();
    ~CopyPipeline();
    CopyPipeline(const CopyPipeline&) = delete;
    CopyPipeline& operator=(const CopyPipeline&) = delete;

    bool ready() const { return buffers_ != nullptr; }
    // Copies `src` whole into `out` at `dataOffset`, probing its start for the sparse image header,
    // and digests it when `digest` is set.
    CopyResult copy(SourceFile& src, ImageWriter& out, uint64_t dataOffset, bool digest);
    // Writes the message of a failed copy of `path` to standard error.
    static void report(const CopyResult& r, const std::string& path);

private:
    static constexpr unsigned kBuffers = 4;

    struct Job {
        const uint8_t* data;  // null: `zeros` zero bytes
        uint64_t length;
    };
    static void* worker_main(void* self);
    void submit(const uint8_t* data, uint64_t length);
    void wait_consumed(uint64_t jobs);
    bool start_worker();

    uint8_t* buffers_ = nullptr;  // kBuffers blocks of VORA_IO_BLOCK bytes
    bool workerStarted_ = false;
    bool stop_ = false;
    pthread_t worker_{};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;
    Job queue_[kBuffers + 1] = {};
    uint64_t submitted_ = 0;  // jobs handed to the worker
    uint64_t consumed_ = 0;   // jobs the worker has finished
    sha1_context sha_{};
    bool inline_ = false;     // no worker thread could be started: digest on this thread
};
