// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Android sparse images (magic 0xED26FF3A, major version 1): the header and chunk table are
// checked in full when the image is opened, and the image they describe is streamed without being
// expanded anywhere. RAW chunks are data, FILL chunks their 4-byte pattern repeated (zeros when
// the pattern is zero), DONT_CARE chunks zeros; CRC32 chunks hold the CRC-32 (as zlib computes
// it) of everything described before them and are checked.
#pragma once

#include <cstdint>
#include <string>

#include "blocksieve/blocksieve_image.h"

constexpr uint32_t SPARSE_MAGIC = 0xED26FF3Au;

// One chunk of the table, as read and checked.
struct SparseChunk {
    uint16_t type = 0;
    uint32_t blocks = 0;      // blocks of the described image
    uint64_t dataOffset = 0;  // in the file: the chunk's data (RAW) or its 4-byte value
    uint64_t length = 0;      // bytes of the described image
    uint32_t value = 0;       // FILL: the pattern as stored; CRC32: the checksum
};

class SparseImage {
public:
    // True when the file begins with the sparse magic.
    static bool probe(int fd);

    // Reads the header and walks the whole chunk table, checking every chunk against the file's
    // size and the header; false (reported, naming `path`) for anything malformed.
    bool open(int fd, uint64_t fileSize, const char* path);
    uint64_t image_size() const { return imageSize_; }
    // Reads `len` bytes of the described image at `offset` (within one 4-byte group, as the
    // ext4 magic is); false when they cannot be read.
    bool read_small(uint64_t offset, uint8_t* out, size_t len);
    // Streams the described image into `sink`; false on a malformed chunk, a CRC32 mismatch (both
    // reported here), a stop by the sink, or a failed read (reader.failure() says which).
    bool stream(ImageSink& sink, DataReader& reader);

private:
    struct Cursor {
        uint32_t index = 0;   // chunks read
        uint64_t offset = 0;  // in the file, of the next chunk header
        uint64_t blocks = 0;  // described so far
    };
    bool next_chunk(Cursor& c, SparseChunk* chunk);
    // Reports "Sparse image file PATH: REASON"; always false.
    bool fault(const std::string& reason) const;
    bool stream_chunk(const SparseChunk& chunk, ImageSink& sink, DataReader& reader);
    bool stream_fill(const SparseChunk& chunk, ImageSink& sink, DataReader& reader);

    int fd_ = -1;
    const char* path_ = "";
    uint64_t fileSize_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t totalBlocks_ = 0;
    uint32_t totalChunks_ = 0;
    uint64_t imageSize_ = 0;
    bool hasCrc_ = false;  // the table holds a CRC32 chunk: the data is checksummed
    uint32_t crc_ = 0;     // raw register of everything streamed so far
};
