// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Pieces built again from their streams, streaming, within the memory the delta declares: every
// frame's window is read from its header and counted before the frame is decoded, every run is
// checked against the piece and the base item before it is acted on.
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/data_reader.h"
#include "base/le_bytes.h"
#include "fwpack/delta_codec.h"
#include "fwpack/delta_runs.h"

namespace {

bool fail(PieceError* error, PieceError::Kind kind, std::string reason) {
    error->kind = kind;
    error->reason = std::move(reason);
    return false;
}

struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

// The stream of a piece as it is read: the slices of its input, a slice's rest kept for the next
// frame.
class StreamCursor {
public:
    explicit StreamCursor(StreamInput input) : input_(std::move(input)) {}
    // Up to `max` next bytes (none at the stream's end).
    bool next(uint64_t max, const uint8_t** data, size_t* n, PieceError* error) {
        if (rest_ == 0 && !input_(&at_, &rest_, error)) return false;
        *data = at_;
        *n = static_cast<size_t>(std::min<uint64_t>(rest_, max));
        at_ += *n;
        rest_ -= *n;
        return true;
    }
    // Exactly `n` next bytes into `out`.
    bool read(uint8_t* out, size_t n, PieceError* error) {
        while (n > 0) {
            const uint8_t* data = nullptr;
            size_t got = 0;
            if (!next(n, &data, &got, error)) return false;
            if (got == 0) return fail(error, PieceError::damaged, "its stream ends early");
            std::memcpy(out, data, got);
            out += got;
            n -= got;
        }
        return true;
    }

private:
    StreamInput input_;
    const uint8_t* at_ = nullptr;
    size_t rest_ = 0;
};

constexpr size_t kFrameHeaderMax = 18;    // the longest zstd frame header
constexpr int kDecoderWindowLogMax = 31;  // the largest window zstd decodes on 64-bit hosts

// The window a zstd frame header asks for (its format: RFC 8878, 3.1.1.1), or false when `head`
// (the frame's first bytes, up to kFrameHeaderMax) is not the header of a frame.
bool frame_window(const uint8_t* head, size_t n, uint64_t* window) {
    if (n < 6 || le_get32(head) != 0xFD2FB528u) return false;
    const uint8_t descriptor = head[4];
    const bool single = descriptor >> 5 & 1;
    if (descriptor >> 3 & 1) return false;  // reserved
    static constexpr size_t kDictBytes[4] = {0, 1, 2, 4}, kSizeBytes[4] = {0, 2, 4, 8};
    const size_t dictBytes = kDictBytes[descriptor & 3];
    const size_t sizeBytes = (descriptor >> 6) == 0 && single ? 1 : kSizeBytes[descriptor >> 6];
    const size_t at = 5 + (single ? 0 : 1) + dictBytes;
    if (at + sizeBytes > n) return false;
    if (!single) {
        const int log = kMinWindowLog + (head[5] >> 3);
        *window = (uint64_t{1} << log) + (uint64_t{1} << log) / 8 * (head[5] & 7);
        return true;
    }
    uint64_t size = 0;
    for (size_t i = 0; i < sizeBytes; ++i) size |= uint64_t{head[at + i]} << (8 * i);
    *window = sizeBytes == 2 ? size + 256 : size;
    return true;
}

// One zstd frame of a piece's stream, the next `length` bytes of its cursor: its header read
// first (the window it needs), then its output read as the runs need it.
class Frame {
public:
    Frame(StreamCursor& cursor, uint64_t length) : cursor_(cursor), left_(length) {}

    // Reads the header and counts the window against `*memoryLeft`; a frame that asks for more
    // than is left, or that is not one, is damaged.
    bool open(uint64_t* memoryLeft, PieceError* error) {
        head_.resize(static_cast<size_t>(std::min<uint64_t>(left_, kFrameHeaderMax)));
        if (!cursor_.read(head_.data(), head_.size(), error)) return false;
        left_ -= head_.size();
        in_ = {head_.data(), head_.size(), 0};
        uint64_t window = 0;
        if (!frame_window(head_.data(), head_.size(), &window))
            return fail(error, PieceError::damaged, "a frame of its stream is not a zstd frame");
        if (window > *memoryLeft)
            return fail(error, PieceError::damaged, "a frame of its stream needs more memory than the delta declares");
        *memoryLeft -= window;
        dctx_.reset(ZSTD_createDCtx());
        const int log = std::clamp(ceil_log2(window), kMinWindowLog, kDecoderWindowLogMax);
        if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, log)))
            return fail(error, PieceError::memory, "not enough memory");
        return true;
    }
    bool prefix(const uint8_t* bytes, size_t n, PieceError* error) {
        if (n == 0 || !ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_.get(), bytes, n))) return true;
        return fail(error, PieceError::memory, "not enough memory");
    }

    // Exactly `n` bytes of its output.
    bool read(uint8_t* out, size_t n, PieceError* error) {
        ZSTD_outBuffer o{out, n, 0};
        while (o.pos < o.size) {
            if (ended_) return fail(error, PieceError::damaged, "its runs need more than its frames hold");
            if (!step(&o, error)) return false;
        }
        return true;
    }
    // All of its output, handed to onOutput(bytes, n) as it comes.
    template <class OnOutput>
    bool drain(OnOutput&& onOutput, PieceError* error) {
        static thread_local std::vector<uint8_t> out(ZSTD_DStreamOutSize());
        while (!ended_) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            if (!step(&o, error) || !onOutput(out.data(), o.pos)) return false;
        }
        return finish(error);
    }
    // The frame has ended with nothing of its output left over, exactly where its bytes end.
    bool finish(PieceError* error) {
        uint8_t probe = 0;
        while (!ended_) {
            ZSTD_outBuffer o{&probe, 1, 0};
            if (!step(&o, error)) return false;
            if (o.pos > 0)
                return fail(error, PieceError::damaged, "a frame of its stream holds more than its runs use");
        }
        if (in_.pos < in_.size || left_ > 0) return fail(error, PieceError::damaged, "bytes after its frame");
        return true;
    }

private:
    bool step(ZSTD_outBuffer* o, PieceError* error) {
        if (in_.pos == in_.size && left_ > 0) {
            const uint8_t* data = nullptr;
            size_t n = 0;
            if (!cursor_.next(left_, &data, &n, error)) return false;
            if (n == 0) return fail(error, PieceError::damaged, "its stream ends early");
            in_ = {data, n, 0};
            left_ -= n;
        }
        const bool hadInput = in_.pos < in_.size;
        const size_t before = o->pos;
        const size_t ret = ZSTD_decompressStream(dctx_.get(), o, &in_);
        if (ZSTD_isError(ret)) return fail(error, PieceError::damaged, ZSTD_getErrorName(ret));
        if (ret == 0) {
            ended_ = true;
        } else if (!hadInput && o->pos == before) {
            return fail(error, PieceError::damaged, "its frame is cut short");
        }
        return true;
    }

    StreamCursor& cursor_;
    uint64_t left_;
    std::vector<uint8_t> head_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    DCtx dctx_;
    bool ended_ = false;
};

// The reference map and the reference it selects, read from the base.
struct Reference {
    std::vector<uint8_t> map;
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
};

// Reads the map from its frame, then the base blocks it selects, counted against `*memoryLeft`.
bool read_reference(const DeltaPiece& piece, int baseFd, StreamCursor& cursor, uint64_t* memoryLeft, Reference* ref,
                    PieceError* error) {
    const uint64_t blocks = blocks_of(piece.baseLength);
    const uint64_t mapBytes = (blocks + 7) / 8;
    if (mapBytes > *memoryLeft)
        return fail(error, PieceError::damaged, "its reference map needs more memory than the delta declares");
    *memoryLeft -= mapBytes;
    ref->map.resize(static_cast<size_t>(mapBytes));
    size_t filled = 0;
    Frame frame(cursor, piece.mapStreamLength);
    uint64_t frameMemory = *memoryLeft;  // the map's decoder is freed before the reference is read
    if (!frame.open(&frameMemory, error) || !frame.drain(
                                                [&](const uint8_t* p, size_t n) {
                                                    if (n > ref->map.size() - filled)
                                                        return fail(error, PieceError::damaged,
                                                                    "its reference map is too long");
                                                    std::memcpy(ref->map.data() + filled, p, n);
                                                    filled += n;
                                                    return true;
                                                },
                                                error)) {
        return false;
    }
    if (filled != ref->map.size()) return fail(error, PieceError::damaged, "its reference map is too short");
    if (blocks % 8 && (ref->map.back() >> (blocks % 8)) != 0)
        return fail(error, PieceError::damaged, "its reference map names blocks past the base item's end");
    for (uint64_t b = 0; b < blocks; ++b)
        if (ref->map[b / 8] >> (b % 8) & 1) ref->size += block_length(b, piece.baseLength);
    if (ref->size > *memoryLeft)
        return fail(error, PieceError::damaged, "its reference needs more memory than the delta declares");
    *memoryLeft -= ref->size;
    ref->bytes.reset(new (std::nothrow) uint8_t[ref->size ? ref->size : 1]);
    if (!ref->bytes) return fail(error, PieceError::memory, "not enough memory");
    uint64_t at = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (!(ref->map[b / 8] >> (b % 8) & 1)) continue;
        const uint64_t n = block_length(b, piece.baseLength);
        const ssize_t got = pread_full(baseFd, ref->bytes.get() + at, n, piece.baseOffset + b * kDeltaBlock);
        if (got != static_cast<ssize_t>(n))
            return fail(error, PieceError::base, got < 0 ? std::strerror(errno) : "unexpected end of file");
        at += n;
    }
    return true;
}

// Acts on the runs of a build stream as its bytes arrive. A build piece's literals follow their
// runs; a matched piece's literals and differences come from frames of their own.
class RunReader {
public:
    RunReader(const DeltaPiece& piece, int baseFd, int madeFd, PieceSink& sink, PieceError* error)
        : piece_(piece), baseFd_(baseFd), madeFd_(madeFd), sink_(sink), error_(error) {}
    void take_from(Frame* literals, Frame* differences) {
        literals_ = literals;
        differences_ = differences;
    }

    bool feed(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (literalLeft_ > 0) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(n, literalLeft_));
                if (!sink_.data(p, k)) return output_failed();
                literalLeft_ -= k;
                p += k;
                n -= k;
                continue;
            }
            if (at_ == piece_.length) return fail(error_, PieceError::damaged, "its runs are longer than the piece");
            if (literals_) {
                header_[headerFill_++] = *p++;
                --n;
                if (!compact_run()) return false;
                continue;
            }
            const size_t want = headerFill_ > 0 && run_from_base(header_[0]) ? kRunHeaderWithOffset : kRunHeader;
            const size_t k = std::min(n, want - headerFill_);
            std::memcpy(header_ + headerFill_, p, k);
            headerFill_ += k;
            p += k;
            n -= k;
            if (headerFill_ == kRunHeader && run_from_base(header_[0])) continue;  // its offset follows
            if (headerFill_ == want && !run(header_[0], le_get64(header_ + 1), le_get64(header_ + kRunHeader)))
                return false;
        }
        return true;
    }
    bool complete() const { return at_ == piece_.length && literalLeft_ == 0 && headerFill_ == 0; }

private:
    static constexpr size_t kBlock = 64 << 10;

    bool output_failed() {
        if (error_->kind == PieceError::none) fail(error_, PieceError::output, "the output failed");
        return false;
    }

    // A compact run once its bytes are all there.
    bool compact_run() {
        const uint8_t kind = header_[0];
        if (kind > kRunEarlier) return fail(error_, PieceError::damaged, "a run that is not one");
        uint64_t length = 0, offset = 0;
        const bool hasOffset = run_from_base(kind) || kind == kRunEarlier;
        const size_t a = get_varint(header_ + 1, headerFill_ - 1, &length);
        const size_t b =
            a == 0 || a == SIZE_MAX || !hasOffset ? a : get_varint(header_ + 1 + a, headerFill_ - 1 - a, &offset);
        if (a == SIZE_MAX || b == SIZE_MAX) return fail(error_, PieceError::damaged, "a run that is not one");
        if (a == 0 || b == 0) return true;  // more bytes to come
        if (kind == kRunEarlier) return run(kind, length, offset);
        const uint64_t from = run_from_base(kind) ? expected_ + static_cast<uint64_t>(unzigzag(offset)) : 0;
        if (run_from_base(kind)) expected_ = from + length;
        return run(kind, length, from);
    }

    bool run(uint8_t kind, uint64_t length, uint64_t from) {
        headerFill_ = 0;
        const bool matched = literals_ != nullptr;
        if (kind > (matched ? kRunEarlier : kRunZeros) || length == 0 || length > piece_.length - at_)
            return fail(error_, PieceError::damaged, "a run that is not one");
        at_ += length;
        if (kind == kRunLiteral && !matched) {
            literalLeft_ = length;
            return true;
        }
        if (kind == kRunZeros) return sink_.zeros(length) || output_failed();
        if (kind == kRunLiteral) return pass(length, *literals_, 0);
        if (kind == kRunEarlier) {
            if (from > piece_.newOffset || length > piece_.newOffset - from)
                return fail(error_, PieceError::damaged, "a copy from what the new image has not made yet");
            return copy(madeFd_, from, length, PieceError::made);
        }
        if (from > piece_.baseLength || length > piece_.baseLength - from)
            return fail(error_, PieceError::damaged, "a run from past the base item's end");
        if (kind == kRunCopy) return copy(baseFd_, piece_.baseOffset + from, length, PieceError::base);
        return pass(length, *differences_, piece_.baseOffset + from);
    }

    // Bytes of the base, or of the new image as far as it is made (`failure` says which failed).
    bool copy(int fd, uint64_t from, uint64_t length, PieceError::Kind failure) {
        if (!reader_.ok()) return fail(error_, PieceError::memory, "not enough memory");
        const bool read = reader_.read(
            fd, from, from + length, [&](uint64_t, const uint8_t* d, size_t n) { return sink_.data(d, n); },
            [&](uint64_t, uint64_t n) { return sink_.zeros(n); });
        if (read) return true;
        if (reader_.failure().kind == ReadFailure::none) return output_failed();
        return fail(error_, failure, reader_.failure().text());
    }

    // `length` bytes of `frame` to the output: literals as they are, or differences added to the
    // base's bytes from `base` on (an add run).
    bool pass(uint64_t length, Frame& frame, uint64_t base) {
        if (!block_) block_.reset(new (std::nothrow) uint8_t[2 * kBlock]);
        if (!block_) return fail(error_, PieceError::memory, "not enough memory");
        const bool add = &frame == differences_;
        uint8_t* mine = block_.get();
        uint8_t* theirs = block_.get() + kBlock;
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, length - done));
            if (!frame.read(mine, n, error_)) return false;
            if (add) {
                const ssize_t got = pread_full(baseFd_, theirs, n, base + done);
                if (got != static_cast<ssize_t>(n))
                    return fail(error_, PieceError::base, got < 0 ? std::strerror(errno) : "unexpected end of file");
                for (size_t i = 0; i < n; ++i) mine[i] = static_cast<uint8_t>(mine[i] + theirs[i]);
            }
            if (!sink_.data(mine, n)) return output_failed();
            done += n;
        }
        return true;
    }

    const DeltaPiece& piece_;
    int baseFd_, madeFd_;
    PieceSink& sink_;
    PieceError* error_;
    DataReader reader_;
    Frame* literals_ = nullptr;
    Frame* differences_ = nullptr;
    std::unique_ptr<uint8_t[]> block_;
    uint8_t header_[kCompactRunMax] = {};
    size_t headerFill_ = 0;
    uint64_t expected_ = 0;  // a compact run's offsets count from where the previous one ended
    uint64_t literalLeft_ = 0;
    uint64_t at_ = 0;  // bytes of the piece the runs read so far have made
};

bool build_copy(const DeltaPiece& piece, int baseFd, PieceSink& sink, PieceError* error) {
    DataReader reader;
    if (!reader.ok()) return fail(error, PieceError::memory, "not enough memory");
    const bool read = reader.read(
        baseFd, piece.baseOffset, piece.baseOffset + piece.length,
        [&](uint64_t, const uint8_t* d, size_t n) { return sink.data(d, n); },
        [&](uint64_t, uint64_t n) { return sink.zeros(n); });
    if (read) return true;
    if (reader.failure().kind != ReadFailure::none) return fail(error, PieceError::base, reader.failure().text());
    if (error->kind == PieceError::none) fail(error, PieceError::output, "the output failed");
    return false;
}

// The runs frame (of `length` bytes) of a piece into `runs`, then its end checked.
bool read_runs(StreamCursor& cursor, uint64_t length, uint64_t* memoryLeft, const Reference* prefix, RunReader& runs,
               PieceError* error) {
    Frame frame(cursor, length);
    if (!frame.open(memoryLeft, error) ||
        (prefix && !frame.prefix(prefix->bytes.get(), static_cast<size_t>(prefix->size), error)) ||
        !frame.drain([&](const uint8_t* p, size_t n) { return runs.feed(p, n); }, error)) {
        return false;
    }
    if (!runs.complete()) return fail(error, PieceError::damaged, "its runs are shorter than the piece");
    return true;
}

// A matched piece, after its reference: the frame lengths, then the runs frame acting on the
// differences and literals frames, each read by a cursor of its own.
bool build_matched(const DeltaPiece& piece, int baseFd, int madeFd, const StreamOpener& open, StreamCursor& head,
                   const Reference& ref, uint64_t memoryLeft, PieceSink& sink, PieceError* error) {
    uint8_t lengths[kFrameLengths];
    if (!head.read(lengths, sizeof lengths, error)) return false;
    const uint64_t runsLength = le_get64(lengths), differencesLength = le_get64(lengths + 8);
    const uint64_t rest = piece.streamLength - piece.mapStreamLength - kFrameLengths;
    if (piece.streamLength - piece.mapStreamLength < kFrameLengths || runsLength > rest ||
        differencesLength > rest - runsLength)
        return fail(error, PieceError::damaged, "its frames are longer than its stream");
    const uint64_t differencesAt = piece.mapStreamLength + kFrameLengths + runsLength;
    StreamCursor differencesCursor(open(differencesAt, differencesLength));
    StreamCursor literalsCursor(open(differencesAt + differencesLength, rest - runsLength - differencesLength));
    Frame differences(differencesCursor, differencesLength),
        literals(literalsCursor, rest - runsLength - differencesLength);
    if (!differences.open(&memoryLeft, error) || !literals.open(&memoryLeft, error) ||
        !literals.prefix(ref.bytes.get(), static_cast<size_t>(ref.size), error))
        return false;
    RunReader runs(piece, baseFd, madeFd, sink, error);
    runs.take_from(&literals, &differences);
    return read_runs(head, runsLength, &memoryLeft, nullptr, runs, error) && differences.finish(error) &&
           literals.finish(error);
}

}  // namespace

bool build_piece(const DeltaPiece& piece, uint64_t memory, int baseFd, int madeFd, const StreamOpener& open,
                 PieceSink& sink, PieceError* error) {
    if (piece.kind == PieceKind::copy) return build_copy(piece, baseFd, sink, error);
    StreamCursor head(open(0, piece.streamLength));
    uint64_t memoryLeft = memory;
    Reference ref;
    if (piece.mapStreamLength > 0 && !read_reference(piece, baseFd, head, &memoryLeft, &ref, error)) return false;
    if (piece.kind == PieceKind::matched)
        return build_matched(piece, baseFd, madeFd, open, head, ref, memoryLeft, sink, error);
    RunReader runs(piece, baseFd, madeFd, sink, error);
    return read_runs(head, piece.streamLength - piece.mapStreamLength, &memoryLeft, &ref, runs, error);
}
