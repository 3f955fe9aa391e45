// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Copying sources into the image: the source file, the image writer and the digest jobs.
#include "voraImage_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "sparse_format.h"
#include "voraImage_progress.h"

// Copies source files into an image while keeping a checksum of the image's data area and, if
// asked, a SHA-1 of each source. copy_source() walks the data ranges of a SourceFile, appends
// blocks and holes through ImageWriter and hands the same bytes to a DigestJob. The job's worker
// takes them from a bounded queue in order, and one mutex guards the counters that decide when a
// block may be reused. A digest can finish late, so ImageWriter can reserve its place and fill it
// afterwards; the checksum is joined from separate pieces for that reason.
bool SourceFile::open(const std::string& path) {
    close();
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer forever, before stat()
    // could tell that it is not a regular file. Reads of regular files ignore the flag.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd_ >= 0;
}

// Needs an open descriptor. On failure the size and the regular flag keep their previous values,
// so the result has to be checked before they are used.
bool SourceFile::stat() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    regular_ = S_ISREG(st.st_mode);
    return true;
}

// Resetting the descriptor makes a second call do nothing, which matters because both open() and
// the destructor call this.
void SourceFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------------------------

namespace {
alignas(64) const uint8_t kZeros[4096] = {};
}

bool ImageWriter::pwrite_all(uint64_t offset, const uint8_t* data, size_t len) {
    return write_full(fd_, data, len, static_cast<int64_t>(offset));
}

// Bytes appended earlier stay out of the sum, which is how the header and the table are left out
// of it.
void ImageWriter::start_checksum() {
    summing_ = true;
    crc_ = CRC_INIT;
    pieceLength_ = 0;
}

// Ends the running piece so that a reserved stretch can follow it in file order. An empty running
// piece is not stored, as when two reservations touch.
void ImageWriter::close_piece() {
    if (pieceLength_) pieces_.push_back({crc_, pieceLength_, 0});
    crc_ = CRC_INIT;
    pieceLength_ = 0;
}

// Works in steps of at most 4096 bytes: 10000 zeros go out as 4096, 4096 and 1808. State advances
// after each successful step, so a failure leaves end_ after the last full step.
bool ImageWriter::write_zeros(uint64_t n) {
    while (n > 0) {
        size_t k = n < sizeof kZeros ? static_cast<size_t>(n) : sizeof kZeros;
        if (!pwrite_all(end_, kZeros, k)) return false;
        if (summing_) {
            crc_ = crc32(crc_, kZeros, k);
            pieceLength_ += k;
        }
        end_ += k;
        written_ = end_;
        n -= k;
    }
    return true;
}

// An offset at or before the end needs no padding and succeeds. The callers then continue at end_,
// not at the offset, so passing an earlier offset does not move the write back.
bool ImageWriter::pad_to(uint64_t offset) { return offset <= end_ || write_zeros(offset - end_); }

bool ImageWriter::append_at(uint64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (!pad_to(offset) || !pwrite_all(end_, p, len)) return false;
    if (summing_) {
        crc_ = crc32(crc_, p, len);
        pieceLength_ += len;
    }
    end_ += len;
    // Nothing written (an empty source) leaves a hole before it a hole: finish() must still
    // extend the file over it.
    if (len > 0) written_ = end_;
    return true;
}

// The zeros still count in the checksum, but written_ stays behind end_ until a later write or
// finish() covers the hole.
void ImageWriter::append_hole(uint64_t n) {
    if (summing_) {
        crc_ = crc32_zeros(crc_, n);
        pieceLength_ += n;
    }
    end_ += n;
}

bool ImageWriter::reserve_at(uint64_t offset, size_t len, size_t* ticket) {
    // The gap before it is written now; the stretch itself stays unwritten until fill().
    if (!pad_to(offset)) return false;
    close_piece();
    // The piece takes its place in the list now, with a provisional checksum, because
    // data_checksum() joins pieces in list order. After 100 summed bytes, a reservation of 48
    // leaves pieces of 100 and 48, and later data starts a third.
    pieces_.push_back({CRC_INIT, len, end_});
    *ticket = pieces_.size() - 1;
    end_ += len;
    return true;
}

// Writes exactly the length that was reserved, so data must hold at least that many bytes. Tickets
// are indexes into pieces_ and may be filled in any order.
bool ImageWriter::fill(size_t ticket, const void* data) {
    Piece& p = pieces_[ticket];
    if (!pwrite_all(p.offset, static_cast<const uint8_t*>(data), static_cast<size_t>(p.length))) return false;
    p.crc = crc32(CRC_INIT, data, static_cast<size_t>(p.length));
    // Only ever raised: a stretch filled late usually lies before data that has already been
    // written.
    if (p.offset + p.length > written_) written_ = p.offset + p.length;
    return true;
}

// Changes neither the checksum nor the end of the image, so using it on summed bytes would leave
// their old checksum in place.
bool ImageWriter::overwrite(uint64_t offset, const void* data, size_t len) {
    return pwrite_all(offset, static_cast<const uint8_t*>(data), len);
}

// Joins the stored pieces and then the one still running, without closing it, so more data can be
// appended after the call.
uint32_t ImageWriter::data_checksum() const {
    uint32_t total = CRC_INIT;
    for (const Piece& p : pieces_) total = crc32_combine(total, p.crc, p.length);
    return crc32_combine(total, crc_, pieceLength_);
}

bool ImageWriter::finish() {
    // Extending the file is needed only when it ends in a hole or in a reserved stretch that has
    // not been filled.
    if (written_ < end_ && ftruncate(fd_, static_cast<off_t>(end_)) != 0) return false;
    written_ = end_;
    return true;
}

// ---------------------------------------------------------------------------------------------

DigestJob::~DigestJob() {
    // The worker drains the queue before it exits, and it reads from blocks_ until then, so the
    // join has to come before the free.
    if (threaded_) {
        pthread_mutex_lock(&mutex_);
        closed_ = true;
        pthread_cond_signal(&wake_);
        pthread_mutex_unlock(&mutex_);
        pthread_join(thread_, nullptr);
    }
    std::free(blocks_);
}

bool DigestJob::start() {
    blocks_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kSlots * VORA_COPY_BLOCK));
    if (!blocks_) return false;
    // The SHA-1 state has to be ready before the thread exists, since the worker may begin using
    // it at once.
    sha1_starts(&sha_);
    // Without a thread the digest is made on the caller's thread: the same bytes, only slower.
    threaded_ = pthread_create(&thread_, nullptr, worker_main, this) == 0;
    return true;
}

// Runs on the worker, or on the caller's thread if there is no worker. Calls must follow source
// order, as SHA-1 depends on it.
void DigestJob::digest(const Work& w) {
    if (w.block) {
        sha1_update(&sha_, w.block, static_cast<int32_t>(w.length));
    } else {
        sha1_update_zeros(&sha_, w.length);
    }
    progress_add(w.length);
}

void* DigestJob::worker_main(void* arg) {
    auto* self = static_cast<DigestJob*>(arg);
    pthread_mutex_lock(&self->mutex_);
    for (;;) {
        while (!self->closed_ && self->consumed_ == self->submitted_) pthread_cond_wait(&self->wake_, &self->mutex_);
        if (self->consumed_ == self->submitted_) break;  // closed and drained
        Work w = self->queue_[self->consumed_ % (kSlots * 2)];
        // The lock is released while hashing so that the copy can go on queuing work.
        pthread_mutex_unlock(&self->mutex_);
        self->digest(w);
        pthread_mutex_lock(&self->mutex_);
        // Counted only after hashing, because acquire() takes this count as proof that the block
        // is no longer being read.
        ++self->consumed_;
        pthread_cond_signal(&self->progress_);
    }
    sha1_finish(&self->sha_, self->digest_);
    self->finished_ = true;
    pthread_cond_broadcast(&self->progress_);
    pthread_mutex_unlock(&self->mutex_);
    return nullptr;
}

// Hands out the blocks in rotation. With 8 slots, the ninth call returns to slot 0; if that block
// was the first item submitted, its slotUse_ is 1 and the call waits until consumed_ reaches 1.
uint8_t* DigestJob::acquire() {
    const unsigned slot = nextSlot_;
    nextSlot_ = (nextSlot_ + 1) % kSlots;
    if (threaded_ && slotUse_[slot]) {
        pthread_mutex_lock(&mutex_);
        while (consumed_ < slotUse_[slot]) pthread_cond_wait(&progress_, &mutex_);
        pthread_mutex_unlock(&mutex_);
    }
    slotUse_[slot] = 0;
    return blocks_ + static_cast<size_t>(slot) * VORA_COPY_BLOCK;
}

void DigestJob::submit(uint8_t* block, size_t length) {
    if (!threaded_) {
        digest({block, length});
        return;
    }
    // The slot is derived from the address, so the block must be one that acquire() returned.
    const unsigned slot = static_cast<unsigned>((block - blocks_) / VORA_COPY_BLOCK);
    pthread_mutex_lock(&mutex_);
    // The queue holds more entries than there are blocks, so only hole entries can fill it.
    while (submitted_ - consumed_ >= kSlots * 2) pthread_cond_wait(&progress_, &mutex_);
    queue_[submitted_ % (kSlots * 2)] = {block, length};
    slotUse_[slot] = ++submitted_;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&mutex_);
}

// A hole uses one queue entry whatever its length and ties up no block.
void DigestJob::submit_zeros(uint64_t n) {
    if (!threaded_) {
        digest({nullptr, n});
        return;
    }
    pthread_mutex_lock(&mutex_);
    while (submitted_ - consumed_ >= kSlots * 2) pthread_cond_wait(&progress_, &mutex_);
    queue_[submitted_ % (kSlots * 2)] = {nullptr, n};
    ++submitted_;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&mutex_);
}

// Without a worker the digest is completed right here; otherwise the worker completes it after the
// last queued item.
void DigestJob::close_input() {
    if (!threaded_) {
        sha1_finish(&sha_, digest_);
        finished_ = closed_ = true;
        return;
    }
    pthread_mutex_lock(&mutex_);
    closed_ = true;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&mutex_);
}

bool DigestJob::done() {
    if (!threaded_) return finished_;
    pthread_mutex_lock(&mutex_);
    bool d = finished_;
    pthread_mutex_unlock(&mutex_);
    return d;
}

// Blocks until the worker has finished, so close_input() must come first. The returned pointer
// refers to the job's own storage and lasts as long as the job.
const uint8_t* DigestJob::wait() {
    if (threaded_) {
        pthread_mutex_lock(&mutex_);
        while (!finished_) pthread_cond_wait(&progress_, &mutex_);
        pthread_mutex_unlock(&mutex_);
    }
    return digest_;
}

// ---------------------------------------------------------------------------------------------

CopyResult copy_source(SourceFile& src, ImageWriter& out, uint64_t dataOffset, DigestJob* job, uint8_t* block,
                       void (*before_probe_message)(void*), void* context) {
    CopyResult r;
    const uint64_t size = src.size();
    if (job && !job->start()) {
        r.status = CopyStatus::no_memory;
        return r;
    }
    // Appending nothing still writes the gap up to dataOffset. The gap enters the image checksum
    // but not the digest, which covers source bytes only.
    if (!out.append_at(dataOffset, nullptr, 0)) {
        r.status = CopyStatus::write_failed;
        r.error = errno;
        if (job) job->close_input();
        return r;
    }

    bool probed = false;
    DataRanges ranges(src.fd(), size);
    FileRange range;
    while (r.status == CopyStatus::ok && ranges.next(range)) {
        if (!range.data) {
            probed = true;  // a leading hole: no header there
            out.append_hole(range.length);
            if (job) job->submit_zeros(range.length);
            r.bytes += range.length;
            progress_add(range.length);
            continue;
        }
        for (uint64_t done = 0; done < range.length;) {
            uint8_t* buf = job ? job->acquire() : block;
            const uint64_t left = range.length - done;
            // A range of 600 KiB is copied as blocks of 256, 256 and 88 KiB.
            const size_t want = left < VORA_COPY_BLOCK ? static_cast<size_t>(left) : VORA_COPY_BLOCK;
            const ssize_t got = pread_full(src.fd(), buf, want, range.offset + done);
            if (got < 0) {
                r.status = CopyStatus::read_failed;
                r.error = errno;
                break;
            }
            // A short read means the file ended before the range did, so it is reported as a size
            // change and not as a read error.
            if (static_cast<size_t>(got) != want) {
                r.status = CopyStatus::size_changed;
                break;
            }
            if (!probed) {
                // The probe looks at the first 8192 bytes; a shorter file reads as zeros beyond
                // its end.
                probed = true;
                // The padding lies beyond want inside the same block, so it reaches neither the
                // image nor the digest.
                if (want < 8192) std::memset(buf + want, 0, 8192 - want);
                const bool headerLike = buf[0] == 0x3A && buf[1] == 0xFF && buf[2] == 0x26 && buf[3] == 0xED;
                if (headerLike && before_probe_message) before_probe_message(context);
                r.sparse = kestrel_simg_probe(buf, 8192) == 1;
            }
            if (!out.append_at(out.position(), buf, want)) {
                r.status = CopyStatus::write_failed;
                r.error = errno;
                break;
            }
            if (job) job->submit(buf, want);
            done += want;
            r.bytes += want;
            // With a job, each source byte is added to the progress twice: once here for the copy
            // and once in DigestJob::digest().
            progress_add(want);
        }
    }
    if (r.status == CopyStatus::ok) {
        // A file that grew or shrank while it was copied would leave the table disagreeing with
        // the data.
        struct stat st;
        if (fstat(src.fd(), &st) != 0) {
            r.status = CopyStatus::read_failed;
            r.error = errno;
        } else if (static_cast<uint64_t>(st.st_size) != size) {
            r.status = CopyStatus::size_changed;
        }
    }
    // Done after a failed copy too; otherwise the worker would keep waiting for input and wait()
    // would not return.
    if (job) job->close_input();
    return r;
}

// Uses the errno value saved at the point of failure, since calls made after it may have changed
// errno.
void report_copy_failure(const CopyResult& r, const std::string& path) {
    switch (r.status) {
        case CopyStatus::ok: break;
        case CopyStatus::read_failed:
            std::fprintf(stderr, "read source file %s fail! [%s] \n", path.c_str(), std::strerror(r.error));
            break;
        case CopyStatus::write_failed:
            std::fprintf(stderr, "write to image file fail! [%s] \n", std::strerror(r.error));
            break;
        case CopyStatus::size_changed:
            std::fprintf(stderr, "source file %s changed size while it was packed\n", path.c_str());
            break;
        case CopyStatus::no_memory:
            std::fprintf(stderr, "allocate memccpy failed  at %s  %d \n", "voraImage", 624);
            break;
    }
}
