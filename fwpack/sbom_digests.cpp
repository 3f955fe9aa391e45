// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// One read of an image, six digest streams over it. The file is read once, in order, by the
// calling thread; each piece goes into one of a few slots, and every stream thread takes every
// slot in turn, so the streams run side by side over the same bytes and the slowest of them (the
// whole file's SHA-512) sets the pace. A slot is filled again only once every stream is done with
// it, so memory stays the same whatever the sizes.
#include "fwpack/sbom_digests.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/data_reader.h"
#include "base/progress.h"
#include "base/sha1.h"
#include "image/openssl_owner.h"

namespace {

// One piece of the file as read: `length` bytes at `data`, or a hole of as many zeros (data null).
struct Piece {
    uint64_t offset = 0, length = 0;
    const uint8_t* data = nullptr;
};

enum class Algorithm { sha1, sha256, sha512 };

const char* algorithm_name(Algorithm a) {
    switch (a) {
        case Algorithm::sha1: return "SHA-1";
        case Algorithm::sha256: return "SHA-256";
        case Algorithm::sha512: break;
    }
    return "SHA-512";
}

uint8_t* digest_field(Digests& d, Algorithm a) {
    switch (a) {
        case Algorithm::sha1: return d.sha1;
        case Algorithm::sha256: return d.sha256;
        case Algorithm::sha512: break;
    }
    return d.sha512;
}

// One running digest: ours for SHA-1, OpenSSL's EVP for SHA-256 and SHA-512. Each step gives
// false when OpenSSL failed.
class Hasher {
public:
    bool start(Algorithm a, const EVP_MD* md) {
        algorithm_ = a;
        if (a == Algorithm::sha1) {
            sha1_starts(&sha1_);
            return true;
        }
        ctx_.reset(EVP_MD_CTX_new());
        return ctx_ && EVP_DigestInit_ex2(ctx_.get(), md, nullptr) == 1;
    }
    // At most DataReader::kBlock bytes, a piece's.
    bool update(const uint8_t* data, size_t n) {
        if (algorithm_ != Algorithm::sha1) return EVP_DigestUpdate(ctx_.get(), data, n) == 1;
        sha1_update(&sha1_, data, static_cast<int32_t>(n));
        return true;
    }
    bool update_zeros(uint64_t n) {
        if (algorithm_ == Algorithm::sha1) {
            sha1_update_zeros(&sha1_, n);
            return true;
        }
        static const uint8_t kZeros[64 << 10] = {};
        for (uint64_t left = n; left > 0;) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
            if (EVP_DigestUpdate(ctx_.get(), kZeros, k) != 1) return false;
            left -= k;
        }
        return true;
    }
    bool finish(uint8_t* out) {
        if (algorithm_ != Algorithm::sha1) return EVP_DigestFinal_ex(ctx_.get(), out, nullptr) == 1;
        sha1_finish(&sha1_, out);
        return true;
    }

private:
    Algorithm algorithm_ = Algorithm::sha1;
    sha1_context sha1_{};
    EvpMdCtx ctx_;
};

// One digest stream: one algorithm over every piece, in file order, for the whole file or for
// each span. A span's digest is started when the first piece that reaches it comes and finished
// with the piece that holds its end, so only the spans under the current piece are open.
class Stream {
public:
    Stream(Algorithm a, const EVP_MD* md, Digests* whole) : algorithm_(a), md_(md), whole_(whole) {
        if (!wholeHasher_.start(a, md)) fail();
    }
    Stream(Algorithm a, const EVP_MD* md, const std::vector<ItemSpan>& spans, std::vector<Digests>* out)
        : algorithm_(a), md_(md), spans_(&spans), out_(out) {
        order_.resize(spans.size());
        for (size_t i = 0; i < spans.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(), [&](size_t x, size_t y) { return spans[x] < spans[y]; });
    }

    void take(const Piece& p) {
        if (!error_.empty()) return;
        if (whole_) {
            if (!feed(wholeHasher_, p, p.offset, p.offset + p.length)) fail();
            return;
        }
        // The spans open from earlier pieces, then those that begin in this one, one at a time:
        // only the spans that cross a piece's end stay open, however many lie inside it.
        for (size_t i = 0; i < open_.size() && error_.empty();) i = take_part(i, p) ? i : i + 1;
        const uint64_t end = p.offset + p.length;
        for (; next_ < order_.size() && (*spans_)[order_[next_]].offset < end && error_.empty(); ++next_) {
            open(order_[next_]);
            if (error_.empty()) take_part(open_.size() - 1, p);
        }
    }

    // After the last piece: the whole file's digest, or the spans no piece reached.
    void finish() {
        if (!error_.empty()) return;
        if (whole_) {
            if (!wholeHasher_.finish(digest_field(*whole_, algorithm_))) fail();
            return;
        }
        for (; next_ < order_.size(); ++next_) open(order_[next_]);
        for (Open& o : open_) {
            if ((*spans_)[o.span].size != 0) error_ = "an item's data lies past the end of the file";
            if (error_.empty()) close(o);
        }
        open_.clear();
    }

    const std::string& error() const { return error_; }

private:
    struct Open {
        size_t span;
        Hasher hasher;
    };

    // The part of the piece that open span `i` covers; true when that ended the span (closed,
    // and the last open span moved to `i`).
    bool take_part(size_t i, const Piece& p) {
        const ItemSpan& s = (*spans_)[open_[i].span];
        const uint64_t end = p.offset + p.length;
        const uint64_t from = std::max(s.offset, p.offset), to = std::min(s.offset + s.size, end);
        if (from < to && !feed(open_[i].hasher, p, from, to)) fail();
        if (s.offset + s.size > end) return false;
        close(open_[i]);
        open_[i] = std::move(open_.back());
        open_.pop_back();
        return true;
    }
    // The bytes [from, to) of the piece.
    static bool feed(Hasher& h, const Piece& p, uint64_t from, uint64_t to) {
        const size_t skip = static_cast<size_t>(from - p.offset);
        return p.data ? h.update(p.data + skip, static_cast<size_t>(to - from)) : h.update_zeros(to - from);
    }
    void open(size_t span) {
        open_.push_back({span, Hasher()});
        if (!open_.back().hasher.start(algorithm_, md_)) fail();
    }
    void close(Open& o) {
        if (!o.hasher.finish(digest_field((*out_)[o.span], algorithm_))) fail();
    }
    void fail() {
        if (error_.empty()) error_ = std::string(algorithm_name(algorithm_)) + " failed (" + openssl_error() + ")";
    }

    Algorithm algorithm_;
    const EVP_MD* md_;
    Digests* whole_ = nullptr;
    Hasher wholeHasher_;
    const std::vector<ItemSpan>* spans_ = nullptr;
    std::vector<Digests>* out_ = nullptr;
    std::vector<size_t> order_;  // the spans by offset
    size_t next_ = 0;            // in order_: the first span not yet opened
    std::vector<Open> open_;
    std::string error_;
};

// The pieces read, handed from the reading thread to the stream threads through kSlots slots of
// a block each, taken in turn. A slot is filled again once each of the `consumers` is done with it.
class PieceRing {
public:
    // 8 MiB in all. The streams run at different speeds from block to block (and the machine
    // stalls one now and then); the slack lets each go on at its own pace: 32 slots made the run
    // a seventh faster than 8 (1 GiB image, interleaved rounds).
    static constexpr size_t kSlots = 32;

    explicit PieceRing(unsigned consumers) : consumers_(consumers), buffers_(kSlots * DataReader::kBlock) {}

    // The buffer for the next piece's bytes, once every consumer is done with the piece it held.
    uint8_t* next_buffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& slot = slots_[published_ % kSlots];
        freed_.wait(lock, [&] { return slot.pending == 0; });
        return buffers_.data() + (published_ % kSlots) * DataReader::kBlock;
    }
    // Hands out the next piece (its bytes in next_buffer()'s, or a hole).
    void publish(const Piece& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[published_ % kSlots] = {p, consumers_};
        ++published_;
        filled_.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        filled_.notify_all();
    }
    // Piece number `seq`, once it is out; false when the ring was closed before it.
    bool take(uint64_t seq, Piece* p) {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return published_ > seq || closed_; });
        if (published_ <= seq) return false;
        *p = slots_[seq % kSlots].piece;
        return true;
    }
    void done(uint64_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--slots_[seq % kSlots].pending == 0) freed_.notify_one();
    }

private:
    struct Slot {
        Piece piece;
        unsigned pending = 0;  // consumers that have not yet taken it
    };

    std::mutex mutex_;
    std::condition_variable filled_, freed_;
    const unsigned consumers_;
    std::vector<uint8_t> buffers_;
    Slot slots_[kSlots];
    uint64_t published_ = 0;
    bool closed_ = false;
};

// The streams on threads of their own (stream i on thread i % threads), fed through a ring; with
// no threads (none asked for, or none could be started) every piece goes to every stream here.
class Lanes {
public:
    Lanes(const std::vector<std::unique_ptr<Stream>>& streams, unsigned threads) : streams_(streams) {
        threads = std::min<unsigned>(threads, static_cast<unsigned>(streams.size()));
        if (threads == 0) return;
        ring_ = std::make_unique<PieceRing>(threads);
        try {
            for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this, t, threads] { run(t, threads); });
        } catch (const std::system_error&) {
            finish();  // nothing was handed out yet: the streams are as new
            ring_.reset();
        }
    }
    ~Lanes() { finish(); }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    void data(uint64_t at, const uint8_t* bytes, size_t n) {
        if (!ring_) return give({at, n, bytes});
        uint8_t* buffer = ring_->next_buffer();
        std::memcpy(buffer, bytes, n);
        ring_->publish({at, n, buffer});
    }
    void hole(uint64_t at, uint64_t n) {
        if (!ring_) return give({at, n, nullptr});
        ring_->next_buffer();  // the slot, free
        ring_->publish({at, n, nullptr});
    }
    // Waits until every stream has taken every piece handed out.
    void finish() {
        if (ring_) ring_->close();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void give(const Piece& p) {
        for (const auto& s : streams_) s->take(p);
    }
    void run(unsigned lane, unsigned lanes) {
        Piece p;
        for (uint64_t seq = 0; ring_->take(seq, &p); ++seq) {
            for (size_t i = lane; i < streams_.size(); i += lanes) streams_[i]->take(p);
            ring_->done(seq);
        }
    }

    const std::vector<std::unique_ptr<Stream>>& streams_;
    std::unique_ptr<PieceRing> ring_;
    std::vector<std::thread> threads_;
};

}  // namespace

unsigned digest_threads() { return std::min(6u, std::max(1u, std::thread::hardware_concurrency())); }

bool digest_image(int fd, uint64_t fileSize, const std::vector<ItemSpan>& spans, unsigned threads, Digests* whole,
                  std::vector<Digests>* ofSpans, std::string* error) {
    const EvpMd sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)), sha512(EVP_MD_fetch(nullptr, "SHA512", nullptr));
    if (!sha256 || !sha512) {
        *error = "SHA-2 is not available (" + openssl_error() + ")";
        return false;
    }
    DataReader reader;
    if (!reader.ok()) {
        *error = "not enough memory";
        return false;
    }
    ofSpans->assign(spans.size(), Digests{});
    // The heaviest first: with fewer threads than streams, each thread gets a share of each kind.
    std::vector<std::unique_ptr<Stream>> streams;
    for (const Algorithm a : {Algorithm::sha512, Algorithm::sha256, Algorithm::sha1}) {
        const EVP_MD* md = a == Algorithm::sha512 ? sha512.get() : a == Algorithm::sha256 ? sha256.get() : nullptr;
        streams.push_back(std::make_unique<Stream>(a, md, whole));
        streams.push_back(std::make_unique<Stream>(a, md, spans, ofSpans));
    }
    bool read;
    {
        Lanes lanes(streams, threads);
        read = reader.read(
            fd, 0, fileSize,
            [&](uint64_t at, const uint8_t* bytes, size_t n) {
                lanes.data(at, bytes, n);
                progress_add(n);
                return true;
            },
            [&](uint64_t at, uint64_t n) {
                lanes.hole(at, n);
                progress_add(n);
                return true;
            });
    }
    if (!read || !reader.check_size(fd, fileSize)) {
        *error = reader.failure().text();
        return false;
    }
    for (const auto& s : streams) {
        s->finish();
        if (!s->error().empty()) {
            *error = s->error();
            return false;
        }
    }
    return true;
}
