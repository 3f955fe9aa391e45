// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Build pieces: made from a new item and the base item of its types (blocks the base already has
// are copied, the rest compressed with the base's unused blocks as zstd's reference), and built
// again from their stream, streaming, within the memory declared.
#include "fwpack/delta_codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_reader.h"
#include "base/le_bytes.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "image/openssl_owner.h"

namespace {

constexpr uint8_t kLiteral = 0, kCopy = 1, kZeros = 2;
constexpr size_t kRunHeader = 9, kCopyHeader = 17;
constexpr int kMinWindowLog = 10;  // the smallest window zstd has
constexpr int kMaxWindowLog = 30;

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

uint64_t blocks_of(uint64_t length) { return (length + kDeltaBlock - 1) / kDeltaBlock; }
uint64_t block_length(uint64_t block, uint64_t length) {
    return std::min<uint64_t>(kDeltaBlock, length - block * kDeltaBlock);
}
int floor_log2(uint64_t v) { return v ? 63 - std::countl_zero(v) : 0; }
int ceil_log2(uint64_t v) { return v > 1 ? 64 - std::countl_zero(v - 1) : 0; }

bool fail(PieceError* error, PieceError::Kind kind, std::string reason) {
    error->kind = kind;
    error->reason = std::move(reason);
    return false;
}

bool all_zero(const uint8_t* p, size_t n) {
    static const uint8_t kZeros[kDeltaBlock] = {};
    return std::memcmp(p, kZeros, n) == 0;
}

// Reads [offset, offset + length) of `fd` as blocks of kDeltaBlock bytes counted from `offset`:
// onBlock(index, bytes, n) for a block that holds data (n is short only for the last block),
// onZeros(first, count) for whole blocks that lie in holes.
template <class OnBlock, class OnZeros>
bool for_each_block(DataReader& reader, int fd, uint64_t offset, uint64_t length, OnBlock&& onBlock,
                    OnZeros&& onZeros) {
    uint8_t partial[kDeltaBlock];
    size_t fill = 0;
    uint64_t next = 0;
    const auto take = [&](const uint8_t* p, size_t n) {
        if (fill == 0 && n == kDeltaBlock) return onBlock(next++, p, n);
        const size_t k = std::min(n, kDeltaBlock - fill);
        std::memcpy(partial + fill, p, k);
        fill += k;
        if (fill < kDeltaBlock) return true;
        fill = 0;
        return onBlock(next++, partial, size_t{kDeltaBlock});
    };
    const bool read = reader.read(
        fd, offset, offset + length,
        [&](uint64_t, const uint8_t* data, size_t n) {
            while (n > 0) {
                const size_t k = std::min(n, kDeltaBlock - fill);
                if (!take(data, k)) return false;
                data += k;
                n -= k;
            }
            return true;
        },
        [&](uint64_t, uint64_t n) {
            if (fill > 0) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kDeltaBlock - fill));
                std::memset(partial + fill, 0, k);
                fill += k;
                n -= k;
                if (fill == kDeltaBlock) {
                    fill = 0;
                    if (!onBlock(next++, partial, size_t{kDeltaBlock})) return false;
                }
            }
            if (n >= kDeltaBlock) {
                if (!onZeros(next, n / kDeltaBlock)) return false;
                next += n / kDeltaBlock;
                n %= kDeltaBlock;
            }
            std::memset(partial, 0, static_cast<size_t>(n));
            fill = static_cast<size_t>(n);
            return true;
        });
    return read && (fill == 0 || onBlock(next++, partial, fill));
}

// ---------------------------------------------------------------------------------------------
// Building.

// The reference map and the reference it selects, read from the base.
struct Reference {
    std::vector<uint8_t> map;
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
};

// The stream of a piece as it is read: the slices of its input, a slice's rest kept for the next
// frame.
class StreamCursor {
public:
    explicit StreamCursor(const StreamInput& input) : input_(input) {}
    // Up to `max` next bytes (none at the stream's end).
    bool next(uint64_t max, const uint8_t** data, size_t* n, PieceError* error) {
        if (rest_ == 0 && !input_(&at_, &rest_, error)) return false;
        *data = at_;
        *n = static_cast<size_t>(std::min<uint64_t>(rest_, max));
        at_ += *n;
        rest_ -= *n;
        return true;
    }

private:
    const StreamInput& input_;
    const uint8_t* at_ = nullptr;
    size_t rest_ = 0;
};

// Decompresses the one frame that the next `inputLength` bytes of `input` hold, handing the output
// to onOutput(bytes, n) as it comes. A frame that ends before those bytes do, or needs more, is
// damaged; a window larger than windowLogMax of the context asks for more memory than allowed.
template <class OnOutput>
bool inflate_frame(ZSTD_DCtx* dctx, StreamCursor& input, uint64_t inputLength, OnOutput&& onOutput, PieceError* error) {
    static thread_local std::vector<uint8_t> out(ZSTD_DStreamOutSize());
    for (uint64_t left = inputLength;;) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        if (left > 0) {
            const uint8_t* data = nullptr;
            size_t n = 0;
            if (!input.next(left, &data, &n, error)) return false;
            if (n == 0) return fail(error, PieceError::damaged, "its stream ends early");
            in = {data, n, 0};
            left -= in.size;
        }
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const size_t ret = ZSTD_decompressStream(dctx, &o, &in);
            if (ZSTD_isError(ret)) {
                const bool window = ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge;
                return fail(error, window ? PieceError::memory : PieceError::damaged,
                            window ? "its window is larger than the memory it declares" : ZSTD_getErrorName(ret));
            }
            if (!onOutput(out.data(), o.pos)) return false;
            if (ret == 0) {
                if (in.pos < in.size || left > 0) return fail(error, PieceError::damaged, "bytes after its frame");
                return true;
            }
            if (in.pos == in.size && o.pos < o.size) break;  // the frame needs more input
        }
        if (left == 0) return fail(error, PieceError::damaged, "its frame is cut short");
    }
}

// Reads the map, then the base blocks it selects, within `memory`.
bool read_reference(const DeltaPiece& piece, uint64_t memory, int baseFd, ZSTD_DCtx* dctx, StreamCursor& input,
                    Reference* ref, PieceError* error) {
    const uint64_t blocks = blocks_of(piece.baseLength);
    const uint64_t mapBytes = (blocks + 7) / 8;
    if (mapBytes > memory) return fail(error, PieceError::memory, "its reference map needs more memory than declared");
    ref->map.resize(static_cast<size_t>(mapBytes));
    size_t filled = 0;
    const bool inflated = inflate_frame(
        dctx, input, piece.mapStreamLength,
        [&](const uint8_t* p, size_t n) {
            if (n > ref->map.size() - filled) return fail(error, PieceError::damaged, "its reference map is too long");
            std::memcpy(ref->map.data() + filled, p, n);
            filled += n;
            return true;
        },
        error);
    if (!inflated) return false;
    if (filled != ref->map.size()) return fail(error, PieceError::damaged, "its reference map is too short");
    if (blocks % 8 && (ref->map.back() >> (blocks % 8)) != 0)
        return fail(error, PieceError::damaged, "its reference map names blocks past the base item's end");
    for (uint64_t b = 0; b < blocks; ++b)
        if (ref->map[b / 8] >> (b % 8) & 1) ref->size += block_length(b, piece.baseLength);
    if (ref->size > memory - mapBytes)
        return fail(error, PieceError::memory, "its reference needs more memory than declared");
    ref->bytes.reset(new uint8_t[ref->size ? ref->size : 1]);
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

// Acts on the runs of a build stream as its bytes arrive.
class RunReader {
public:
    RunReader(const DeltaPiece& piece, int baseFd, PieceSink& sink, PieceError* error)
        : piece_(piece), baseFd_(baseFd), sink_(sink), error_(error) {}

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
            const size_t want = headerFill_ > 0 && header_[0] == kCopy ? kCopyHeader : kRunHeader;
            const size_t k = std::min(n, want - headerFill_);
            std::memcpy(header_ + headerFill_, p, k);
            headerFill_ += k;
            p += k;
            n -= k;
            if (headerFill_ == kRunHeader && header_[0] == kCopy) continue;  // its offset follows
            if (headerFill_ == want && !run()) return false;
        }
        return true;
    }
    bool complete() const { return at_ == piece_.length && literalLeft_ == 0 && headerFill_ == 0; }

private:
    bool output_failed() {
        if (error_->kind == PieceError::none) fail(error_, PieceError::output, "the output failed");
        return false;
    }

    bool run() {
        headerFill_ = 0;
        const uint8_t kind = header_[0];
        const uint64_t length = le_get64(header_ + 1);
        if (kind > kZeros || length == 0 || length > piece_.length - at_)
            return fail(error_, PieceError::damaged, "a run that is not one");
        at_ += length;
        if (kind == kLiteral) {
            literalLeft_ = length;
            return true;
        }
        if (kind == kZeros) return sink_.zeros(length) || output_failed();
        const uint64_t from = le_get64(header_ + kRunHeader);
        if (from > piece_.baseLength || length > piece_.baseLength - from)
            return fail(error_, PieceError::damaged, "a copy from past the base item's end");
        return copy(piece_.baseOffset + from, length);
    }

    bool copy(uint64_t from, uint64_t length) {
        if (!reader_.ok()) return fail(error_, PieceError::memory, "not enough memory");
        const bool read = reader_.read(
            baseFd_, from, from + length, [&](uint64_t, const uint8_t* d, size_t n) { return sink_.data(d, n); },
            [&](uint64_t, uint64_t n) { return sink_.zeros(n); });
        if (read) return true;
        if (reader_.failure().kind == ReadFailure::none) return output_failed();
        return fail(error_, PieceError::base, reader_.failure().text());
    }

    const DeltaPiece& piece_;
    int baseFd_;
    PieceSink& sink_;
    PieceError* error_;
    DataReader reader_;
    uint8_t header_[kCopyHeader] = {};
    size_t headerFill_ = 0;
    uint64_t literalLeft_ = 0;
    uint64_t at_ = 0;  // bytes of the piece the runs read so far have made
};

bool build_runs(const DeltaPiece& piece, uint64_t memoryLeft, int baseFd, ZSTD_DCtx* dctx, const Reference& ref,
                StreamCursor& input, PieceSink& sink, PieceError* error) {
    const int windowLogMax = std::clamp(floor_log2(memoryLeft), kMinWindowLog, kMaxWindowLog);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLogMax)) ||
        (ref.size && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, ref.bytes.get(), ref.size)))) {
        return fail(error, PieceError::memory, "not enough memory");
    }
    RunReader runs(piece, baseFd, sink, error);
    if (!inflate_frame(
            dctx, input, piece.streamLength - piece.mapStreamLength,
            [&](const uint8_t* p, size_t n) { return runs.feed(p, n); }, error)) {
        return false;
    }
    if (!runs.complete()) return fail(error, PieceError::damaged, "its runs are shorter than the piece");
    return true;
}

}  // namespace

bool build_piece(const DeltaPiece& piece, uint64_t memory, int baseFd, const StreamInput& input, PieceSink& sink,
                 PieceError* error) {
    if (piece.kind == PieceKind::copy) {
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
    DCtx dctx(ZSTD_createDCtx());
    if (!dctx) return fail(error, PieceError::memory, "not enough memory");
    StreamCursor cursor(input);
    Reference ref;
    if (piece.mapStreamLength > 0) {
        if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                                                std::clamp(floor_log2(memory), kMinWindowLog, kMaxWindowLog))) ||
            !read_reference(piece, memory, baseFd, dctx.get(), cursor, &ref, error)) {
            if (error->kind == PieceError::none) fail(error, PieceError::memory, "not enough memory");
            return false;
        }
        ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    }
    if (!build_runs(piece, memory - ref.map.size() - ref.size, baseFd, dctx.get(), ref, cursor, sink, error))
        return false;
    const uint8_t* more = nullptr;
    size_t n = 0;
    if (!cursor.next(1, &more, &n, error)) return false;
    return n == 0 || fail(error, PieceError::damaged, "bytes after its frame");
}

// ---------------------------------------------------------------------------------------------
// Making.

namespace {

struct Run {
    uint8_t kind;
    uint64_t length;
    uint64_t from;  // copy: offset in the base item
};

void add_run(std::vector<Run>* runs, uint8_t kind, uint64_t length, uint64_t from) {
    if (!runs->empty()) {
        Run& last = runs->back();
        if (last.kind == kind && (kind != kCopy || last.from + last.length == from)) {
            last.length += length;
            return;
        }
    }
    runs->push_back({kind, length, from});
}

uint64_t block_key(const uint8_t* p, size_t n) {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The base item's whole data blocks by their contents (the first of equal ones), and which of its
// blocks hold data.
struct BaseBlocks {
    std::unordered_map<uint64_t, uint64_t> byKey;
    std::vector<bool> data;
};

bool index_base(DataReader& reader, const BuildRequest& r, BaseBlocks* base, std::string* error) {
    base->data.assign(static_cast<size_t>(blocks_of(r.baseLength)), false);
    const bool read = for_each_block(
        reader, r.baseFd, r.baseOffset, r.baseLength,
        [&](uint64_t b, const uint8_t* p, size_t n) {
            if (all_zero(p, n)) return true;
            base->data[b] = true;
            if (n == kDeltaBlock) base->byKey.try_emplace(block_key(p, n), b);
            return true;
        },
        [](uint64_t, uint64_t) { return true; });
    if (!read) *error = reader.failure().text();
    return read;
}

// The runs of the new span: zero blocks, blocks the base holds, and the rest as literals.
bool plan_runs(DataReader& reader, const BuildRequest& r, const BaseBlocks& base, std::vector<Run>* runs,
               std::vector<bool>* used, std::string* error) {
    uint8_t theirs[kDeltaBlock];
    bool readFailed = false;
    const bool read = for_each_block(
        reader, r.newFd, r.newOffset, r.length,
        [&](uint64_t, const uint8_t* p, size_t n) {
            if (all_zero(p, n)) {
                add_run(runs, kZeros, n, 0);
                return true;
            }
            const auto found = n == kDeltaBlock ? base.byKey.find(block_key(p, n)) : base.byKey.end();
            if (found != base.byKey.end()) {
                const uint64_t from = found->second * kDeltaBlock;
                const ssize_t got = pread_full(r.baseFd, theirs, kDeltaBlock, r.baseOffset + from);
                if (got != static_cast<ssize_t>(kDeltaBlock)) {
                    readFailed = true;
                    *error = got < 0 ? std::strerror(errno) : "unexpected end of file";
                    return false;
                }
                if (std::memcmp(theirs, p, kDeltaBlock) == 0) {
                    (*used)[found->second] = true;
                    add_run(runs, kCopy, kDeltaBlock, from);
                    return true;
                }
            }
            add_run(runs, kLiteral, n, 0);
            return true;
        },
        [&](uint64_t, uint64_t count) {
            add_run(runs, kZeros, count * kDeltaBlock, 0);
            return true;
        });
    if (!read && !readFailed) *error = reader.failure().text();
    return read;
}

// Compresses everything handed to it into one frame appended to `out`.
class Compressor {
public:
    explicit Compressor(std::string* out) : cctx_(ZSTD_createCCtx()), out_(out) {}
    bool start(int level, int windowLog, const uint8_t* prefix, uint64_t prefixSize, uint64_t contentSize) {
        return cctx_ && ok(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level)) &&
               ok(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, windowLog)) &&
               ok(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_enableLongDistanceMatching, 1)) &&
               ok(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 0)) &&
               ok(ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), contentSize)) &&
               (prefixSize == 0 || ok(ZSTD_CCtx_refPrefix(cctx_.get(), prefix, prefixSize)));
    }
    bool add(const void* data, size_t n) { return pump(data, n, ZSTD_e_continue); }
    bool finish() { return pump(nullptr, 0, ZSTD_e_end); }
    const std::string& error() const { return error_; }

private:
    bool ok(size_t ret) {
        if (!ZSTD_isError(ret)) return true;
        error_ = std::string("zstd: ") + ZSTD_getErrorName(ret);
        return false;
    }
    bool pump(const void* data, size_t n, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, n, 0};
        uint8_t buffer[64 << 10];
        for (;;) {
            ZSTD_outBuffer o{buffer, sizeof buffer, 0};
            const size_t left = ZSTD_compressStream2(cctx_.get(), &o, &in, mode);
            if (!ok(left)) return false;
            out_->append(reinterpret_cast<const char*>(buffer), o.pos);
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
        }
    }

    CCtx cctx_;
    std::string* out_;
    std::string error_;
};

// The base blocks the reference holds: those with data that no copy reads, the first ones up to
// `budget` bytes.
std::vector<uint8_t> reference_map(const BaseBlocks& base, const std::vector<bool>& used, uint64_t baseLength,
                                   uint64_t budget, uint64_t* size) {
    std::vector<uint8_t> map(static_cast<size_t>((base.data.size() + 7) / 8), 0);
    *size = 0;
    for (uint64_t b = 0; b < base.data.size(); ++b) {
        if (!base.data[b] || used[b]) continue;
        const uint64_t n = block_length(b, baseLength);
        if (*size + n > budget) break;
        map[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
        *size += n;
    }
    return map;
}

bool read_reference_bytes(const BuildRequest& r, const std::vector<uint8_t>& map, uint64_t size,
                          std::unique_ptr<uint8_t[]>* bytes, std::string* error) {
    bytes->reset(new uint8_t[size ? size : 1]);
    uint64_t at = 0;
    for (uint64_t b = 0; b < map.size() * 8; ++b) {
        if (!(map[b / 8] >> (b % 8) & 1)) continue;
        const uint64_t n = block_length(b, r.baseLength);
        if (pread_full(r.baseFd, bytes->get() + at, n, r.baseOffset + b * kDeltaBlock) != static_cast<ssize_t>(n)) {
            *error = "cannot read the base item";
            return false;
        }
        at += n;
    }
    return true;
}

uint64_t content_size(const std::vector<Run>& runs) {
    uint64_t total = 0;
    for (const Run& run : runs)
        total += (run.kind == kCopy ? kCopyHeader : kRunHeader) + (run.kind == kLiteral ? run.length : 0);
    return total;
}

// The runs into the compressor, the literals read again from the new span.
bool compress_runs(const BuildRequest& r, const std::vector<Run>& runs, Compressor& c, std::string* error) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[DataReader::kBlock]);
    uint64_t at = 0;
    for (const Run& run : runs) {
        uint8_t header[kCopyHeader];
        header[0] = run.kind;
        le_put64(header + 1, run.length);
        le_put64(header + kRunHeader, run.from);
        if (!c.add(header, run.kind == kCopy ? kCopyHeader : kRunHeader)) break;
        for (uint64_t left = run.kind == kLiteral ? run.length : 0; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, DataReader::kBlock));
            if (pread_full(r.newFd, buffer.get(), n, r.newOffset + at + run.length - left) != static_cast<ssize_t>(n)) {
                *error = "cannot read the new item again";
                return false;
            }
            if (!c.add(buffer.get(), n)) break;
            left -= n;
        }
        at += run.length;
    }
    if (c.error().empty() && c.finish()) return true;
    *error = c.error();
    return false;
}

}  // namespace

bool make_build_piece(const BuildRequest& r, BuiltPiece* out, std::string* error) {
    DataReader reader;
    if (!reader.ok()) {
        *error = "not enough memory";
        return false;
    }
    BaseBlocks base;
    if (r.baseLength > 0 && !index_base(reader, r, &base, error)) return false;
    std::vector<Run> runs;
    std::vector<bool> used(base.data.size(), false);
    if (!plan_runs(reader, r, base, &runs, &used, error)) return false;
    for (const Run& run : runs) out->reusedBytes += run.kind == kCopy ? run.length : 0;

    // The reference takes at most half the budget; the window what is left, up to what the data spans.
    std::vector<uint8_t> map;
    uint64_t refSize = 0;
    if (r.baseLength > 0) map = reference_map(base, used, r.baseLength, r.memoryBudget / 2, &refSize);
    std::unique_ptr<uint8_t[]> ref;
    if (refSize > 0) {
        if (!read_reference_bytes(r, map, refSize, &ref, error)) return false;
        Compressor mapFrame(&out->stream);
        if (!mapFrame.start(r.level, kMinWindowLog + 10, nullptr, 0, map.size()) ||
            !mapFrame.add(map.data(), map.size()) || !mapFrame.finish()) {
            *error = mapFrame.error();
            return false;
        }
        out->mapStreamLength = out->stream.size();
    } else {
        map.clear();
    }
    const uint64_t content = content_size(runs);
    const uint64_t windowRoom = r.memoryBudget - map.size() - refSize;
    const int windowLog =
        std::clamp(std::min(ceil_log2(refSize + content), floor_log2(windowRoom)), kMinWindowLog, kMaxWindowLog);
    Compressor frame(&out->stream);
    if (!frame.start(r.level, windowLog, ref.get(), refSize, content)) {
        *error = frame.error();
        return false;
    }
    if (!compress_runs(r, runs, frame, error)) return false;
    out->memory = map.size() + refSize + (uint64_t{1} << windowLog);
    return true;
}

// ---------------------------------------------------------------------------------------------

HashingSink::HashingSink(OutputFile* out, uint64_t at, uint64_t limit)
    : out_(out), at_(at), limit_(limit), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

bool HashingSink::room(uint64_t n) {
    if (n <= limit_ - at_) return true;
    report_failure("cannot write output file", out_ ? out_->path() : "", "more bytes than the new image holds");
    return false;
}

bool HashingSink::data(const uint8_t* bytes, size_t n) {
    if (!room(n)) return false;
    if (out_ && !out_->write_at(bytes, n, at_)) {
        report_failure("cannot write output file", out_->path(), std::strerror(errno));
        return false;
    }
    EVP_DigestUpdate(ctx_.get(), bytes, n);
    at_ += n;
    progress_add(n);
    return true;
}

bool HashingSink::zeros(uint64_t n) {
    static const uint8_t kZeros[64 << 10] = {};
    if (!room(n)) return false;
    for (uint64_t left = n; left > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
        EVP_DigestUpdate(ctx_.get(), kZeros, k);
        left -= k;
    }
    at_ += n;
    progress_add(n);
    return true;
}

Sha256 HashingSink::digest() {
    Sha256 sha{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = ctx_.get();
    EVP_DigestFinal_ex(ctx, sha.data(), &length);
    EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr);
    return sha;
}
