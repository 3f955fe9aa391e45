// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The pieces of a delta made and built again. A build piece's stream is zstd: an optional first
// frame, the reference map (one bit per 4096-byte block of the base item: the blocks that form the
// reference), then the runs of the piece in order, in a frame compressed against that reference:
//
//   literal  0x00, length (u64), then the bytes
//   copy     0x01, length (u64), offset in the base item (u64): bytes of the base item
//   zeros    0x02, length (u64): zero bytes (a hole in the output)
//
// A matched piece's stream is its map frame, the lengths (u64) of its runs frame and of its
// differences frame, then three frames: the runs without their bytes, the differences of its add
// runs, and its literals (compressed against the reference):
//
//   add      0x03, length (u64), offset in the base item (u64): the base item's bytes there, each
//            plus (modulo 256) the next byte of the differences frame
//
// A copy piece is the base's bytes at its offset. Building streams the output in order and holds
// only the reference, the map and the decoders' windows, within the memory the delta declares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "image/delta_format.h"
#include "image/openssl_owner.h"

// Where a piece's output goes, in order: bytes, or zero bytes that need not be written.
class PieceSink {
public:
    virtual ~PieceSink() = default;
    virtual bool data(const uint8_t* bytes, size_t n) = 0;
    virtual bool zeros(uint64_t n) = 0;
};

// Why building or making a piece failed.
struct PieceError {
    // made: the new image cannot be read back as far as it is made.
    enum Kind { none, damaged, memory, base, input, output, made } kind = none;
    std::string reason;
};

// The next bytes of the piece's stream: sets `data` and `n` (0 at the stream's end). false when
// they cannot be had, with the error set.
using StreamInput = std::function<bool(const uint8_t** data, size_t* n, PieceError* error)>;

// Opens bytes [at, at + length) of a piece's stream; each input opened reads on its own.
using StreamOpener = std::function<StreamInput(uint64_t at, uint64_t length)>;

// Builds `piece` from the base open as `baseFd` and its stream, within `memory` bytes (the
// delta's declared memory), into `sink`. `madeFd` reads the new image as far as it is made (a
// matched piece may copy from the regions before it). A sink that fails has set its error in
// `error` first.
bool build_piece(const DeltaPiece& piece, uint64_t memory, int baseFd, int madeFd, const StreamOpener& open,
                 PieceSink& sink, PieceError* error);

// Whole 4096-byte data blocks by their contents (a hash of them): where the first of each lies.
using BlockIndex = std::unordered_map<uint64_t, uint64_t>;
// Adds the data blocks of [offset, offset + length) of `fd`, counted from `offset`, to `index`
// with their offsets in the file. false with the reason when it cannot be read.
bool index_blocks(int fd, uint64_t offset, uint64_t length, BlockIndex* index, std::string* error);

// What the maker asks of a build piece: the new span, and the base item it may reuse (none when
// baseLength is 0).
struct BuildRequest {
    int newFd = -1;
    uint64_t newOffset = 0, length = 0;
    int baseFd = -1;
    uint64_t baseOffset = 0, baseLength = 0;
    const BlockIndex* earlier = nullptr;  // the blocks of the new image's regions before this one
    uint64_t memoryBudget = kDeltaMemoryDefault;
    int level = 19;
};

struct BuiltPiece {
    PieceKind kind = PieceKind::build;
    std::string stream;
    uint64_t mapStreamLength = 0;
    uint64_t memory = 0;       // what applying it holds, the fixed buffers included
    uint64_t reusedBytes = 0;  // bytes copied from base blocks
};

// Makes the stream of a build piece. false with the reason (a read of an input, or zstd, failed).
bool make_build_piece(const BuildRequest& request, BuiltPiece* out, std::string* error);

class OutputFile;

// A sink that hashes what it is given (SHA-256, zeros as zero bytes) and, with an output, writes
// the bytes at their offsets from `at` (zeros are left as holes), never past `limit`. A failed
// write is reported ("cannot write output file PATH: REASON").
class HashingSink : public PieceSink {
public:
    HashingSink(OutputFile* out, uint64_t at, uint64_t limit);
    HashingSink(const HashingSink&) = delete;
    HashingSink& operator=(const HashingSink&) = delete;

    bool data(const uint8_t* bytes, size_t n) override;
    bool zeros(uint64_t n) override;
    // The SHA-256 of everything given since the sink was made or last asked.
    Sha256 digest();
    uint64_t at() const { return at_; }

private:
    bool room(uint64_t n);

    OutputFile* out_;
    uint64_t at_, limit_;
    EvpMdCtx ctx_;
};
