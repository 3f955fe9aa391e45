// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The delta file: what makes a new image from a base image that a device already holds, and the
// checks that every byte of it passes before it is used (docs/delta.md).
//
//   header   128 bytes: magic, sizes, the SHA-256 of the base image's manifest and the SHA-256 of
//            the header's first 96 bytes followed by the index
//   index    the new image's header and item table, its manifest, one 128-byte record per piece
//            of the new image, and the SHA-256 of every 1 MiB chunk of the body
//   body     the pieces' streams, in the new image's order
//
// The pieces cover the new image after its table, in order, one per distinct item span and one
// per gap of the manifest: a piece is copied from the base ("kept") or built from its stream,
// with a base item as reference ("patched") or without ("whole").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/manifest.h"

inline constexpr char kDeltaMagic[8] = {'F', 'W', 'D', 'E', 'L', 'T', 'A', '1'};
inline constexpr uint32_t kDeltaVersion = 1;
inline constexpr size_t kDeltaHeaderSize = 128;
inline constexpr size_t kDeltaPieceSize = 128;
inline constexpr uint32_t kDeltaChunkSize = uint32_t{1} << 20;
inline constexpr uint32_t kDeltaNoEntry = 0xFFFFFFFFu;  // a piece of a gap; a piece made from no base entry
inline constexpr uint64_t kDeltaBlock = 4096;           // the unit of block reuse in a build stream
// The memory a delta may ask for unless the command allows more.
inline constexpr uint64_t kDeltaMemoryDefault = uint64_t{128} << 20;

using Sha256 = std::array<uint8_t, 32>;

struct DeltaHeader {
    uint64_t deltaSize = 0;  // bytes of the whole file
    uint64_t newSize = 0;    // bytes of the image it makes
    uint64_t memory = 0;     // the most memory a piece needs to be built: reference, map and window
    uint64_t headLength = 0;
    uint64_t manifestLength = 0;
    uint32_t pieceCount = 0;
    uint32_t chunkCount = 0;
    Sha256 baseManifest{};
    Sha256 indexSha{};

    uint64_t index_size() const;  // bytes of the index that follows the header (saturating)
};

// copy: the base's bytes; build: runs with their literals in one frame; matched: runs, differences
// and literals in three frames (fwpack/delta_codec.h).
enum class PieceKind : uint32_t { copy = 1, build = 2, matched = 3 };

struct DeltaPiece {
    PieceKind kind = PieceKind::build;
    uint32_t entry = kDeltaNoEntry;  // the new image's entry whose data it is (the first of its span)
    uint64_t length = 0;             // bytes of the new image
    uint64_t baseOffset = 0;         // copy: where in the base; build: the base item's data offset
    uint64_t baseLength = 0;         // copy: = length; build: the base item's size (0: no base)
    uint64_t mapStreamLength = 0;    // build: bytes of the stream that hold the reference map
    uint64_t streamLength = 0;       // bytes of the body it takes
    uint32_t baseEntry = kDeltaNoEntry;
    std::string baseMain, baseSub;  // the base entry's types, for listings
    // Derived while the index is read.
    uint64_t newOffset = 0;
    uint64_t streamOffset = 0;  // in the body
};

// One region of the new image and what its manifest says of it.
struct DeltaRegion {
    uint64_t offset = 0, size = 0;
    Sha256 sha256{};
    uint32_t entry = kDeltaNoEntry;  // first entry of the span, or none for a gap, the header, the table
    std::string what;                // "entry 3 [CONFIG, settings]", "gap at 3709", "header", "item table"
};

// The regions of an image by its manifest's records: the header, the table, then every distinct
// item span and every gap in file order, which together cover the image exactly. false (with the
// reason) when they do not: items whose data overlap without being the same span, or a manifest
// that is not one.
bool delta_regions(const std::vector<ManifestCheck>& records, uint64_t imageSize, std::vector<DeltaRegion>* regions,
                   std::string* error);

// A delta as read and checked: its header and index.
struct DeltaIndex {
    DeltaHeader header;
    std::string head;      // the new image's header and table
    std::string manifest;  // the new image's manifest
    std::vector<DeltaPiece> pieces;
    std::vector<Sha256> chunkSha;
    std::vector<DeltaRegion> regions;  // header, table, then one per piece
    uint64_t bodySize = 0;
    uint64_t body_offset() const { return kDeltaHeaderSize + header.index_size(); }
};

// Reads the fixed fields of the 128 header bytes and checks that they describe a file of
// `fileSize` bytes. Nothing of it is vouched for until the index's hash has matched.
bool delta_read_header(const uint8_t* bytes, uint64_t fileSize, DeltaHeader* header, std::string* error);
// The SHA-256 that the header's last field holds, of the delta open as `fd`: its header's first 96
// bytes and its index, read in blocks (an index larger than the memory allowed is hashed before it
// is refused). false with the reason when the file cannot be read.
bool delta_index_sha(int fd, const uint8_t* headerBytes, const DeltaHeader& header, Sha256* sha, std::string* error);
// Whether a delta whose header and index are vouched for asks for more memory than `memoryCap`
// (the index held whole beside the memory it declares); the reason when it does.
bool delta_over_memory(const DeltaHeader& header, uint64_t memoryCap, std::string* reason);
// Checks the index (its hash first, then its form) and derives the pieces' places. `headerBytes`
// are the 128 bytes the header was read from.
bool delta_read_index(const uint8_t* headerBytes, const DeltaHeader& header, std::string_view indexBytes,
                      DeltaIndex* index, std::string* error);

// The SHA-256 of `n` bytes.
Sha256 sha256_of(const void* data, size_t n);
std::string sha_text(const Sha256& sha);

// What the maker gives to write a delta.
struct DeltaParts {
    uint64_t newSize = 0, memory = 0;
    Sha256 baseManifest{};
    std::string head, manifest;
    std::vector<DeltaPiece> pieces;  // streamLength set; newOffset, streamOffset not needed
};
// The header and the index of a delta whose body is `body` (the streams of the pieces in order).
std::string delta_header_and_index(const DeltaParts& parts, std::string_view body);
