// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Build pieces made from a new item and the base item of its types: blocks the base already has
// are copied, the rest is matched approximately against the base's unused blocks and stored as
// byte differences, and what matches nothing is compressed with those blocks as zstd's reference.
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
#include "fwpack/delta_match.h"
#include "fwpack/delta_runs.h"
#include "image/openssl_owner.h"

namespace {

constexpr uint8_t kLiteral = kRunLiteral, kCopy = kRunCopy, kZeros = kRunZeros, kAdd = kRunAdd, kEarlier = kRunEarlier;
constexpr size_t kCopyHeader = kRunHeaderWithOffset;
bool from_base(uint8_t kind) { return run_from_base(kind); }
// The most base bytes that a build's literals are matched against (the matcher holds five bytes
// per byte).
constexpr uint64_t kMatchLimit = uint64_t{128} << 20;
constexpr int kMapWindowLog = 20;  // the reference map's frame

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;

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

struct Run {
    uint8_t kind;
    uint64_t length;
    uint64_t from;  // copy, add: offset in the base item
};

void add_run(std::vector<Run>* runs, uint8_t kind, uint64_t length, uint64_t from) {
    if (!runs->empty()) {
        Run& last = runs->back();
        if (last.kind == kind && ((!from_base(kind) && kind != kEarlier) || last.from + last.length == from)) {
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
    BlockIndex byKey;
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

}  // namespace

bool index_blocks(int fd, uint64_t offset, uint64_t length, BlockIndex* index, std::string* error) {
    DataReader reader;
    if (!reader.ok()) {
        *error = "not enough memory";
        return false;
    }
    const bool read = for_each_block(
        reader, fd, offset, length,
        [&](uint64_t b, const uint8_t* p, size_t n) {
            if (n == kDeltaBlock && !all_zero(p, n)) index->try_emplace(block_key(p, n), offset + b * kDeltaBlock);
            return true;
        },
        [](uint64_t, uint64_t) { return true; });
    if (!read) *error = reader.failure().text();
    return read;
}

namespace {

// The runs of the new span: zero blocks, blocks the base holds (or, for a matched piece, an
// earlier region of the new image), and the rest as literals.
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
            // A matched piece may copy what an earlier region of the new image holds.
            if (n == kDeltaBlock && r.earlier && r.baseLength > 0) {
                const auto earlier = r.earlier->find(block_key(p, n));
                if (earlier != r.earlier->end() &&
                    pread_full(r.newFd, theirs, kDeltaBlock, earlier->second) == static_cast<ssize_t>(kDeltaBlock) &&
                    std::memcmp(theirs, p, kDeltaBlock) == 0) {
                    add_run(runs, kEarlier, kDeltaBlock, earlier->second);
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

// The base blocks with data that no copy reads, the first ones up to `limit` bytes: what the new
// item's literals are matched against (for a file system, the old versions of the files that
// changed), in the base item's order, and where each stretch of them lies in the base item.
struct OldBytes {
    struct Stretch {
        uint64_t at = 0, from = 0, length = 0;  // at: in `bytes`; from: in the base item
    };
    std::vector<uint8_t> bytes;
    std::vector<Stretch> stretches;
};

bool read_unused_blocks(const BuildRequest& r, const BaseBlocks& base, const std::vector<bool>& used, uint64_t limit,
                        OldBytes* old, std::string* error) {
    uint64_t size = 0;
    for (uint64_t b = 0; b < base.data.size(); ++b) {
        if (!base.data[b] || used[b]) continue;
        const uint64_t n = block_length(b, r.baseLength);
        if (size + n > limit) break;
        OldBytes::Stretch* last = old->stretches.empty() ? nullptr : &old->stretches.back();
        if (last && last->from + last->length == b * kDeltaBlock) {
            last->length += n;
        } else {
            old->stretches.push_back({size, b * kDeltaBlock, n});
        }
        size += n;
    }
    old->bytes.resize(static_cast<size_t>(size));
    for (const OldBytes::Stretch& s : old->stretches) {
        const ssize_t got = pread_full(r.baseFd, old->bytes.data() + s.at, s.length, r.baseOffset + s.from);
        if (got != static_cast<ssize_t>(s.length)) {
            *error = got < 0 ? std::strerror(errno) : "unexpected end of file";
            return false;
        }
    }
    return true;
}

// The reference map of the first `size` bytes of the old bytes (whole blocks).
std::vector<uint8_t> reference_map(const OldBytes& old, uint64_t baseLength, uint64_t size) {
    std::vector<uint8_t> map(static_cast<size_t>((blocks_of(baseLength) + 7) / 8), 0);
    for (const OldBytes::Stretch& s : old.stretches) {
        if (s.at >= size) break;
        for (uint64_t b = s.from / kDeltaBlock; b < blocks_of(s.from + std::min(s.length, size - s.at)); ++b)
            map[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    return map;
}

// The runs of an approximate match: add runs from the old bytes' stretches it spans.
void add_match(const OldBytes& old, uint64_t oldAt, uint64_t length, std::vector<Run>* runs) {
    auto s = std::upper_bound(old.stretches.begin(), old.stretches.end(), oldAt,
                              [](uint64_t at, const OldBytes::Stretch& x) { return at < x.at; }) -
             1;
    while (length > 0) {
        const uint64_t n = std::min(length, s->at + s->length - oldAt);
        add_run(runs, kAdd, n, s->from + oldAt - s->at);
        oldAt += n;
        length -= n;
        ++s;
    }
}

// The literal runs of `runs` matched against the old bytes: each becomes add runs where it
// approximately matches, and literals where it does not. The new bytes are read in slices.
bool match_literals(const BuildRequest& r, const OldBytes& old, const MatchIndex& index, std::vector<Run>* runs,
                    std::string* error) {
    constexpr uint64_t kSlice = 16 << 20;
    std::vector<Run> out;
    std::vector<uint8_t> slice;
    uint64_t at = 0;
    for (const Run& run : *runs) {
        for (uint64_t done = 0; run.kind == kLiteral && done < run.length;) {
            const uint64_t n = std::min(kSlice, run.length - done);
            slice.resize(static_cast<size_t>(n));
            if (pread_full(r.newFd, slice.data(), n, r.newOffset + at + done) != static_cast<ssize_t>(n)) {
                *error = "cannot read the new item again";
                return false;
            }
            uint64_t covered = 0;
            for (const ApproximateMatch& m : index.matches(slice.data(), slice.size())) {
                if (m.newAt > covered) add_run(&out, kLiteral, m.newAt - covered, 0);
                add_match(old, m.oldAt, m.length, &out);
                covered = m.newAt + m.length;
            }
            if (covered < n) add_run(&out, kLiteral, n - covered, 0);
            done += n;
        }
        if (run.kind != kLiteral) add_run(&out, run.kind, run.length, run.from);
        at += run.length;
    }
    *runs = std::move(out);
    return true;
}

// What a frame of a stream holds: the run headers (with a build piece's literals after their runs),
// the differences of the add runs, or the literals of a matched piece.
enum class Part { runsWithLiterals, runs, differences, literals };

uint64_t part_size(const std::vector<Run>& runs, Part part) {
    uint64_t total = 0, expected = 0;
    uint8_t scratch[kVarintMax];
    for (const Run& run : runs) {
        const uint64_t header = from_base(run.kind) ? kCopyHeader : kRunHeader;
        switch (part) {
            case Part::runsWithLiterals: total += header + (run.kind == kLiteral ? run.length : 0); break;
            case Part::runs:
                total += 1 + put_varint(scratch, run.length);
                if (run.kind == kEarlier) total += put_varint(scratch, run.from);
                if (from_base(run.kind)) {
                    total += put_varint(scratch, zigzag(static_cast<int64_t>(run.from - expected)));
                    expected = run.from + run.length;
                }
                break;
            case Part::differences: total += run.kind == kAdd ? run.length : 0; break;
            case Part::literals: total += run.kind == kLiteral ? run.length : 0; break;
        }
    }
    return total;
}

// The bytes of `run` that `part` holds, read again from the new span (and for an add run, the base
// item, whose bytes are subtracted).
bool compress_bytes(const BuildRequest& r, const Run& run, uint64_t at, Compressor& c, uint8_t* mine, uint8_t* theirs,
                    std::string* error) {
    for (uint64_t done = 0; done < run.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(run.length - done, DataReader::kBlock));
        if (pread_full(r.newFd, mine, n, r.newOffset + at + done) != static_cast<ssize_t>(n) ||
            (run.kind == kAdd &&
             pread_full(r.baseFd, theirs, n, r.baseOffset + run.from + done) != static_cast<ssize_t>(n))) {
            *error = "cannot read the new or the base item again";
            return false;
        }
        if (run.kind == kAdd)
            for (size_t i = 0; i < n; ++i) mine[i] = static_cast<uint8_t>(mine[i] - theirs[i]);
        if (!c.add(mine, n)) return false;
        done += n;
    }
    return true;
}

// One frame of the stream: the part of the runs it holds, compressed at `windowLog` against
// `prefix` (none when prefixSize is 0), appended to `out`.
bool compress_part(const BuildRequest& r, const std::vector<Run>& runs, Part part, int windowLog, const uint8_t* prefix,
                   uint64_t prefixSize, std::string* out, std::string* error) {
    Compressor c(out);
    if (!c.start(r.level, windowLog, prefix, prefixSize, part_size(runs, part))) {
        *error = c.error();
        return false;
    }
    std::unique_ptr<uint8_t[]> mine(new uint8_t[DataReader::kBlock]), theirs(new uint8_t[DataReader::kBlock]);
    uint64_t at = 0, expected = 0;
    for (const Run& run : runs) {
        uint8_t header[kCompactRunMax];
        size_t headerSize = 0;
        header[0] = run.kind;
        if (part == Part::runsWithLiterals) {
            le_put64(header + 1, run.length);
            le_put64(header + kRunHeader, run.from);
            headerSize = from_base(run.kind) ? kCopyHeader : kRunHeader;
        } else if (part == Part::runs) {
            headerSize = 1 + put_varint(header + 1, run.length);
            if (run.kind == kEarlier) headerSize += put_varint(header + headerSize, run.from);
            if (from_base(run.kind)) {
                headerSize += put_varint(header + headerSize, zigzag(static_cast<int64_t>(run.from - expected)));
                expected = run.from + run.length;
            }
        }
        if (headerSize > 0 && !c.add(header, headerSize)) break;
        const bool bytes = run.kind == kLiteral ? part != Part::runs && part != Part::differences
                                                : run.kind == kAdd && part == Part::differences;
        if (bytes && !compress_bytes(r, run, at, c, mine.get(), theirs.get(), error)) {
            if (error->empty()) *error = c.error();
            return false;
        }
        at += run.length;
    }
    if (c.error().empty() && c.finish()) return true;
    *error = c.error();
    return false;
}

// The window of a frame of `content` bytes (beside its prefix), within `room`.
int window_log(uint64_t content, uint64_t room) {
    return std::clamp(std::min(ceil_log2(content), floor_log2(room)), kMinWindowLog, kMaxWindowLog);
}
uint64_t frame_memory(int windowLog) { return (uint64_t{1} << windowLog) + kDecoderOverhead; }

// A piece without a base item: its runs with their literals in one frame.
bool make_alone(const BuildRequest& r, const std::vector<Run>& runs, BuiltPiece* out, std::string* error) {
    const uint64_t room = r.memoryBudget > kApplyBuffers ? r.memoryBudget - kApplyBuffers : 0;
    const int windowLog = window_log(part_size(runs, Part::runsWithLiterals), room);
    out->kind = PieceKind::build;
    out->memory = kApplyBuffers + frame_memory(windowLog);
    return compress_part(r, runs, Part::runsWithLiterals, windowLog, nullptr, 0, &out->stream, error);
}

// A piece against its base item: the map frame, the lengths of the runs and differences frames,
// then the three frames, the literals compressed against the reference (the first of the old
// bytes, up to half the budget). The windows share what is left.
bool make_matched(const BuildRequest& r, const std::vector<Run>& runs, const OldBytes& old, const uint8_t* oldBytes,
                  uint64_t oldSize, BuiltPiece* out, std::string* error) {
    const uint64_t refSize = std::min(oldSize, r.memoryBudget / 2 / kDeltaBlock * kDeltaBlock);
    const std::vector<uint8_t> map = reference_map(old, r.baseLength, refSize);
    Compressor mapFrame(&out->stream);
    if (!mapFrame.start(r.level, kMapWindowLog, nullptr, 0, map.size()) || !mapFrame.add(map.data(), map.size()) ||
        !mapFrame.finish()) {
        *error = mapFrame.error();
        return false;
    }
    out->kind = PieceKind::matched;
    out->mapStreamLength = out->stream.size();
    const uint64_t fixed = kApplyBuffers + 2 * map.size() + refSize + 4 * kDecoderOverhead;
    const uint64_t room = r.memoryBudget > fixed ? r.memoryBudget - fixed : 0;
    const int runsLog = window_log(part_size(runs, Part::runs), room / 4);
    const int differencesLog = window_log(part_size(runs, Part::differences), room / 4);
    const int literalsLog = window_log(refSize + part_size(runs, Part::literals), room / 2);
    std::string frames[3];
    if (!compress_part(r, runs, Part::runs, runsLog, nullptr, 0, &frames[0], error) ||
        !compress_part(r, runs, Part::differences, differencesLog, nullptr, 0, &frames[1], error) ||
        !compress_part(r, runs, Part::literals, literalsLog, oldBytes, refSize, &frames[2], error)) {
        return false;
    }
    uint8_t lengths[kFrameLengths];
    le_put64(lengths, frames[0].size());
    le_put64(lengths + 8, frames[1].size());
    out->stream.append(reinterpret_cast<const char*>(lengths), sizeof lengths);
    for (const std::string& frame : frames) out->stream += frame;
    // The map's decoder (its window is the map, at most 1 MiB) is still held while the reference is read.
    const uint64_t mapDecoder = std::min<uint64_t>(map.size(), uint64_t{1} << kMapWindowLog) + kDecoderOverhead;
    out->memory = kApplyBuffers + map.size() + mapDecoder + refSize + frame_memory(runsLog) +
                  frame_memory(differencesLog) + frame_memory(literalsLog);
    return true;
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
    if (r.baseLength == 0) return make_alone(r, runs, out, error);

    // The literals are matched against the base blocks that no copy reads.
    const uint64_t refBudget = r.memoryBudget / 2 / kDeltaBlock * kDeltaBlock;
    OldBytes old;
    MatchIndex index;
    if (!read_unused_blocks(r, base, used, std::min(std::max(kMatchLimit, refBudget), MatchIndex::kMaxBytes), &old,
                            error) ||
        !index.build(std::move(old.bytes), error) || !match_literals(r, old, index, &runs, error)) {
        return false;
    }
    return make_matched(r, runs, old, index.old().data(), index.old().size(), out, error);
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
