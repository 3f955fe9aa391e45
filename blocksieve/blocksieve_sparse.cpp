// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Reading Android sparse images: header and chunk table checks, and the described image streamed
// chunk by chunk through the data reader.
#include "blocksieve/blocksieve_sparse.h"

#include <cinttypes>
#include <cstring>

#include "base/crc32.h"
#include "base/le_bytes.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"

namespace {

constexpr uint16_t CHUNK_RAW = 0xCAC1;
constexpr uint16_t CHUNK_FILL = 0xCAC2;
constexpr uint16_t CHUNK_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_CRC32 = 0xCAC4;
constexpr uint32_t FILE_HEADER_SIZE = 28;
constexpr uint32_t CHUNK_HEADER_SIZE = 12;

bool read_exact(int fd, uint8_t* out, size_t len, uint64_t offset) {
    return pread_full(fd, out, len, offset) == static_cast<ssize_t>(len);
}

// The size a chunk of this type must have in the file, or 0 for an unknown type.
uint64_t expected_total(uint16_t type, uint64_t length) {
    switch (type) {
        case CHUNK_RAW: return CHUNK_HEADER_SIZE + length;
        case CHUNK_FILL:
        case CHUNK_CRC32: return CHUNK_HEADER_SIZE + 4;
        case CHUNK_DONT_CARE: return CHUNK_HEADER_SIZE;
        default: return 0;
    }
}

}  // namespace

bool SparseImage::probe(int fd) {
    uint8_t m[4];
    return read_exact(fd, m, sizeof m, 0) && le_get32(m) == SPARSE_MAGIC;
}

bool SparseImage::fault(const std::string& reason) const {
    report_failure("Sparse image file", path_, reason);
    return false;
}

bool SparseImage::open(int fd, uint64_t fileSize, const char* path) {
    fd_ = fd;
    path_ = path;
    fileSize_ = fileSize;
    uint8_t h[FILE_HEADER_SIZE];
    if (fileSize < FILE_HEADER_SIZE || !read_exact(fd, h, sizeof h, 0)) {
        return fault("the header is cut short");
    }
    const uint16_t major = le_get16(h + 4), fileHeader = le_get16(h + 8), chunkHeader = le_get16(h + 10);
    blockSize_ = le_get32(h + 12);
    totalBlocks_ = le_get32(h + 16);
    totalChunks_ = le_get32(h + 20);
    if (major != 1) {
        return fault(text_printf("major version %u is not supported (only 1)", major));
    }
    if (fileHeader != FILE_HEADER_SIZE || chunkHeader != CHUNK_HEADER_SIZE) {
        return fault(text_printf("header sizes %u and %u (should be 28 and 12)", fileHeader, chunkHeader));
    }
    if (blockSize_ == 0 || blockSize_ % 4 != 0) {
        return fault(text_printf("block size %" PRIu32 " is not a multiple of 4", blockSize_));
    }
    imageSize_ = static_cast<uint64_t>(blockSize_) * totalBlocks_;
    if (imageSize_ > static_cast<uint64_t>(INT64_MAX)) {
        return fault("the image it describes is too large");
    }
    Cursor c;
    c.offset = FILE_HEADER_SIZE;
    SparseChunk chunk;
    while (c.index < totalChunks_) {
        if (!next_chunk(c, &chunk)) return false;
        hasCrc_ = hasCrc_ || chunk.type == CHUNK_CRC32;
    }
    if (c.blocks != totalBlocks_) {
        return fault(
            text_printf("the chunks describe %" PRIu64 " blocks, the header %" PRIu32, c.blocks, totalBlocks_));
    }
    return true;
}

// Reads and checks the chunk header at the cursor and moves past the chunk.
bool SparseImage::next_chunk(Cursor& c, SparseChunk* chunk) {
    const unsigned long long at = c.offset;
    const unsigned index = c.index;
    uint8_t h[CHUNK_HEADER_SIZE];
    if (fileSize_ - c.offset < CHUNK_HEADER_SIZE || !read_exact(fd_, h, sizeof h, c.offset)) {
        return fault(text_printf("chunk %u at offset %llu is cut short", index, at));
    }
    chunk->type = le_get16(h);
    chunk->blocks = le_get32(h + 4);
    const uint32_t total = le_get32(h + 8);
    chunk->length = static_cast<uint64_t>(chunk->blocks) * blockSize_;
    chunk->dataOffset = c.offset + CHUNK_HEADER_SIZE;
    const uint64_t expected = expected_total(chunk->type, chunk->length);
    if (expected == 0) {
        return fault(text_printf("chunk %u at offset %llu has unknown type 0x%04x", index, at, chunk->type));
    }
    if (chunk->type == CHUNK_CRC32 && chunk->blocks != 0) {
        return fault(text_printf("chunk %u at offset %llu is a CRC32 chunk of %" PRIu32 " blocks (should be 0)", index,
                                 at, chunk->blocks));
    }
    if (total != expected) {
        return fault(text_printf("chunk %u at offset %llu has size %" PRIu32 " (should be %" PRIu64 ")", index, at,
                                 total, expected));
    }
    if (fileSize_ - c.offset < total) {
        return fault(text_printf("chunk %u at offset %llu is cut short", index, at));
    }
    if (chunk->blocks > totalBlocks_ - c.blocks) {
        return fault(text_printf("chunk %u at offset %llu goes past the %" PRIu32 " blocks of the header", index, at,
                                 totalBlocks_));
    }
    if (total == CHUNK_HEADER_SIZE + 4 && (chunk->type == CHUNK_FILL || chunk->type == CHUNK_CRC32)) {
        uint8_t v[4];
        if (!read_exact(fd_, v, sizeof v, chunk->dataOffset)) {
            return fault(text_printf("chunk %u at offset %llu is cut short", index, at));
        }
        chunk->value = le_get32(v);
    }
    c.offset += total;
    c.blocks += chunk->blocks;
    ++c.index;
    return true;
}

bool SparseImage::read_small(uint64_t offset, uint8_t* out, size_t len) {
    Cursor c;
    c.offset = FILE_HEADER_SIZE;
    SparseChunk chunk;
    uint64_t start = 0;  // of the chunk in the described image
    while (c.index < totalChunks_) {
        if (!next_chunk(c, &chunk)) return false;
        if (offset - start < chunk.length) {
            const uint64_t within = offset - start;
            if (chunk.type == CHUNK_RAW) return read_exact(fd_, out, len, chunk.dataOffset + within);
            for (size_t i = 0; i < len; ++i) {
                out[i] = chunk.type == CHUNK_FILL ? static_cast<uint8_t>(chunk.value >> (8 * ((within + i) % 4))) : 0;
            }
            return true;
        }
        start += chunk.length;
    }
    return false;
}

bool SparseImage::stream(ImageSink& sink, DataReader& reader) {
    crc_ = CRC_INIT;
    Cursor c;
    c.offset = FILE_HEADER_SIZE;
    SparseChunk chunk;
    while (c.index < totalChunks_) {
        const unsigned index = c.index;
        if (!next_chunk(c, &chunk) || !stream_chunk(chunk, sink, reader)) return false;
        if (chunk.type == CHUNK_CRC32 && ~crc_ != chunk.value) {
            return fault(text_printf("CRC32 chunk %u holds 0x%08" PRIx32 ", the data before it gives 0x%08" PRIx32,
                                     index, chunk.value, ~crc_));
        }
    }
    return true;
}

bool SparseImage::stream_chunk(const SparseChunk& chunk, ImageSink& sink, DataReader& reader) {
    auto zeros = [&](uint64_t n) {
        if (hasCrc_) crc_ = crc32_zeros(crc_, n);
        return sink.zeros(n);
    };
    switch (chunk.type) {
        case CHUNK_RAW:
            return reader.read(
                fd_, chunk.dataOffset, chunk.dataOffset + chunk.length,
                [&](uint64_t, uint8_t* bytes, size_t n) {
                    if (hasCrc_) crc_ = crc32(crc_, bytes, n);
                    return sink.data(bytes, n);
                },
                [&](uint64_t, uint64_t n) { return zeros(n); });
        case CHUNK_FILL: return chunk.value == 0 ? zeros(chunk.length) : stream_fill(chunk, sink, reader);
        case CHUNK_DONT_CARE: return zeros(chunk.length);
        default: return true;  // CRC32: checked by the caller
    }
}

// A FILL chunk of a non-zero pattern: the pattern repeated in the reader's block, handed on a
// block at a time (refilled each time, as the sink may change the bytes).
bool SparseImage::stream_fill(const SparseChunk& chunk, ImageSink& sink, DataReader& reader) {
    uint8_t pattern[4];
    for (int i = 0; i < 4; ++i) pattern[i] = static_cast<uint8_t>(chunk.value >> (8 * i));
    for (uint64_t left = chunk.length; left > 0;) {
        const size_t n = left < DataReader::kBlock ? static_cast<size_t>(left) : DataReader::kBlock;
        uint8_t* block = reader.block();
        for (size_t i = 0; i < n; i += 4) memcpy(block + i, pattern, 4);
        if (hasCrc_) crc_ = crc32(crc_, block, n);
        if (!sink.data(block, n)) return false;
        left -= n;
    }
    return true;
}
