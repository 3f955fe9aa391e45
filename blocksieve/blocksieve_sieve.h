// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The sieve: sorts the whole 4096-byte blocks of an image into zero and data blocks, hands the
// data blocks, in order, to the data file's writer and collects the runs of consecutive data
// blocks for the transfer list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocksieve/blocksieve_image.h"

// Where the data blocks go: the data file, plain or compressed.
class ByteSink {
public:
    // Both report their own failures.
    virtual bool write(const uint8_t* bytes, size_t n) = 0;
    virtual bool finish() = 0;

protected:
    ~ByteSink() = default;
};

// A run of consecutive data blocks.
struct Run {
    uint64_t runStart;   // number of its first block, counted from 0
    uint64_t runLength;  // number of its blocks
};

// Prints the three count lines of a successful run on standard output.
void print_block_counts(uint64_t dataBlocks, uint64_t zeroBlocks);

// True when all 4096 bytes at `block` are zero (the fastest test this CPU has).
bool block_is_zero(const uint8_t* block);

class Sieve final : public ImageSink {
public:
    explicit Sieve(ByteSink& out) : out_(out) {}

    bool data(uint8_t* bytes, size_t n) override;
    bool zeros(uint64_t n) override;

    uint64_t total_blocks() const { return dataBlocks_ + zeroBlocks_; }
    uint64_t data_blocks() const { return dataBlocks_; }
    uint64_t zero_blocks() const { return zeroBlocks_; }
    const std::vector<Run>& runs() const { return runs_; }
    // Bytes after the last whole block so far: left out of the outputs.
    uint64_t trailing() const { return pendingLength_; }

private:
    bool sieve_blocks(uint8_t* blocks, size_t n);
    void add_zero_blocks(uint64_t count);

    ByteSink& out_;
    uint64_t dataBlocks_ = 0;
    uint64_t zeroBlocks_ = 0;
    bool runOpen_ = false;
    std::vector<Run> runs_;
    // The start of a block that the pieces so far have not completed.
    std::array<uint8_t, BLOCK_SIZE> pending_{};
    size_t pendingLength_ = 0;
};
