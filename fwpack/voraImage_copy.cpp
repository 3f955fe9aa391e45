// Copying sources into the image: data ranges, the image writer and the copy/digest pipeline.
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

bool SourceFile::open(const std::string& path) {
    close();
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer forever, before stat()
    // could tell that it is not a regular file. Reads of regular files ignore the flag.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd_ >= 0;
}

bool SourceFile::stat() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    regular_ = S_ISREG(st.st_mode);
    return true;
}

void SourceFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------------------------

namespace {
alignas(64) const uint8_t kZeros[4096] = {};
}

bool ImageWriter::pwrite_all(uint64_t offset, const uint8_t* data, size_t len) {
    while (len > 0) {
        size_t n = len < VORA_IO_BLOCK ? len : VORA_IO_BLOCK;
        ssize_t w = pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        data += w;
        offset += static_cast<uint64_t>(w);
        len -= static_cast<size_t>(w);
    }
    return true;
}

bool ImageWriter::write_zeros(uint64_t n) {
    while (n > 0) {
        size_t k = n < sizeof kZeros ? static_cast<size_t>(n) : sizeof kZeros;
        if (!pwrite_all(end_, kZeros, k)) return false;
        if (summing_) crc_ = crc32(crc_, kZeros, k);
        end_ += k;
        written_ = end_;
        n -= k;
    }
    return true;
}

bool ImageWriter::pad_to(uint64_t offset) {
    return offset <= end_ || write_zeros(offset - end_);
}

bool ImageWriter::write_at(uint64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (offset < end_) {
        // The header and the table: outside the data area, so outside the running checksum.
        return pwrite_all(offset, p, len);
    }
    if (!pad_to(offset) || !pwrite_all(end_, p, len)) return false;
    if (summing_) crc_ = crc32(crc_, p, len);
    end_ += len;
    // Nothing written (an empty source) leaves a hole before it a hole: finish() must still
    // extend the file over it.
    if (len > 0) written_ = end_;
    return true;
}

bool ImageWriter::append_hole(uint64_t n) {
    if (summing_) crc_ = crc32_zeros(crc_, n);
    end_ += n;
    return true;
}

bool ImageWriter::finish() {
    if (written_ < end_ && ftruncate(fd_, static_cast<off_t>(end_)) != 0) return false;
    written_ = end_;
    return true;
}

// ---------------------------------------------------------------------------------------------

CopyPipeline::CopyPipeline() {
    buffers_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kBuffers * VORA_IO_BLOCK));
}

CopyPipeline::~CopyPipeline() {
    if (workerStarted_) {
        pthread_mutex_lock(&mutex_);
        stop_ = true;
        pthread_cond_signal(&wake_);
        pthread_mutex_unlock(&mutex_);
        pthread_join(worker_, nullptr);
    }
    std::free(buffers_);
}

bool CopyPipeline::start_worker() {
    if (workerStarted_) return true;
    if (inline_) return false;
    if (pthread_create(&worker_, nullptr, worker_main, this) != 0) {
        inline_ = true;  // digest on this thread instead; same bytes, only slower
        return false;
    }
    workerStarted_ = true;
    return true;
}

void* CopyPipeline::worker_main(void* arg) {
    auto* self = static_cast<CopyPipeline*>(arg);
    pthread_mutex_lock(&self->mutex_);
    for (;;) {
        while (!self->stop_ && self->consumed_ == self->submitted_) pthread_cond_wait(&self->wake_, &self->mutex_);
        if (self->stop_) break;
        Job job = self->queue_[self->consumed_ % (kBuffers + 1)];
        pthread_mutex_unlock(&self->mutex_);
        if (job.data) {
            // sha1_update takes 32-bit lengths; jobs are at most one copy block.
            sha1_update(&self->sha_, job.data, static_cast<int32_t>(job.length));
        } else {
            sha1_update_zeros(&self->sha_, job.length);
        }
        pthread_mutex_lock(&self->mutex_);
        ++self->consumed_;
        pthread_cond_signal(&self->done_);
    }
    pthread_mutex_unlock(&self->mutex_);
    return nullptr;
}

void CopyPipeline::submit(const uint8_t* data, uint64_t length) {
    if (!workerStarted_) {
        if (data) {
            sha1_update(&sha_, data, static_cast<int32_t>(length));
        } else {
            sha1_update_zeros(&sha_, length);
        }
        return;
    }
    pthread_mutex_lock(&mutex_);
    while (submitted_ - consumed_ >= kBuffers + 1) pthread_cond_wait(&done_, &mutex_);
    queue_[submitted_ % (kBuffers + 1)] = {data, length};
    ++submitted_;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&mutex_);
}

void CopyPipeline::wait_consumed(uint64_t jobs) {
    if (!workerStarted_) return;
    pthread_mutex_lock(&mutex_);
    while (consumed_ < jobs) pthread_cond_wait(&done_, &mutex_);
    pthread_mutex_unlock(&mutex_);
}

CopyResult CopyPipeline::copy(SourceFile& src, ImageWriter& out, uint64_t dataOffset, bool digest) {
    CopyResult r;
    const uint64_t size = src.size();
    if (digest) {
        sha1_starts(&sha_);
        start_worker();
    }
    uint64_t block = 0;  // copy blocks used so far, to cycle through the buffers
    uint64_t slotJob[kBuffers] = {};  // per buffer: 1 + the digest job that last used it (0: none)

    // The sparse probe looks at the first 8192 bytes; a shorter file (or one that starts with a
    // hole) reads as zeros beyond its data.
    std::memset(buffers_, 0, 8192);
    bool probed = false;

    if (!out.write_at(dataOffset, nullptr, 0)) {
        r.status = CopyStatus::write_failed;
        r.error = errno;
        return r;
    }

    DataRanges ranges(src.fd(), size);
    FileRange range;
    while (r.status == CopyStatus::ok && ranges.next(range)) {
        if (!range.data) {
            if (!probed) probed = true;  // a leading hole: no header there
            out.append_hole(range.length);
            if (digest) submit(nullptr, range.length);
            r.bytes += range.length;
            continue;
        }
        for (uint64_t done = 0; done < range.length;) {
            const size_t slot = block % kBuffers;
            uint8_t* buf = buffers_ + slot * VORA_IO_BLOCK;
            // The worker may still be digesting this buffer's previous block.
            if (slotJob[slot]) wait_consumed(slotJob[slot]);
            uint64_t left = range.length - done;
            size_t want = left < VORA_IO_BLOCK ? static_cast<size_t>(left) : VORA_IO_BLOCK;
            ssize_t got = pread_full(src.fd(), buf, want, range.offset + done);
            if (got < 0) {
                r.status = CopyStatus::read_failed;
                r.error = errno;
                break;
            }
            if (static_cast<size_t>(got) != want) {
                r.status = CopyStatus::size_changed;
                break;
            }
            if (!probed) {
                probed = true;
                if (want < 8192) std::memset(buf + want, 0, 8192 - want);
                r.sparse = kestrel_simg_probe(buf, 8192) == 1;
            }
            if (!out.write_at(out.position(), buf, want)) {
                r.status = CopyStatus::write_failed;
                r.error = errno;
                break;
            }
            if (digest) {
                submit(buf, want);
                slotJob[slot] = submitted_;
            }
            ++block;
            done += want;
            r.bytes += want;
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
    if (digest) {
        wait_consumed(submitted_);
        if (r.status == CopyStatus::ok) sha1_finish(&sha_, r.digest);
    }
    return r;
}

void CopyPipeline::report(const CopyResult& r, const std::string& path) {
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
    }
}
