// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Delta images: --delta makes a delta of a new image against a base image, --apply-delta makes
// the new image again from the base and the delta, byte for byte, and -l lists a delta's pieces.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "fwpack/delta_codec.h"
#include "image/delta_format.h"

// Exit statuses of the delta commands, one per kind of refusal.
inline constexpr int kDeltaStatusWrongBase = 40;  // the base is not the image the delta was made for
inline constexpr int kDeltaStatusDamaged = 41;    // the delta is damaged, cut short or not a delta
inline constexpr int kDeltaStatusMismatch = 42;   // what the delta makes does not match its manifest
inline constexpr int kDeltaStatusMemory = 43;     // the delta asks for more memory than allowed

// A delta file opened, its header and index checked, and its body read chunk by chunk, each chunk
// checked against its SHA-256 before any byte of it is handed out.
class DeltaFile {
public:
    // 0, or the status of the failure (reported).
    int open(const char* path, uint64_t memoryCap);
    // Reads the whole body once, checking every chunk: 0 or kDeltaStatusDamaged (reported).
    int check_body();
    // Inputs of the stream of `piece`, in checked slices; each holds a chunk of its own.
    StreamOpener opener(const DeltaPiece& piece);

    const DeltaIndex& index() const { return index_; }
    const struct stat& status() const { return st_; }
    const char* path() const { return path_; }
    int fd() const { return fd_ ? fd_->get() : -1; }

private:
    struct Chunk {
        std::string bytes;
        uint64_t index = UINT64_MAX;
    };
    bool load_chunk(uint64_t chunk, Chunk* into, PieceError* error);

    const char* path_ = "";
    std::unique_ptr<UniqueFd> fd_;
    struct stat st_ {};
    DeltaIndex index_;
    Chunk chunk_;
};

// Maps a piece's failure to the command's status; reports it unless the sink did. `what` names the
// region the piece makes.
int piece_failure(const DeltaFile& delta, const char* basePath, const PieceError& error, const std::string& what);

// The commands; each returns its exit status and reports its failure.
int image_delta(const char* basePath, const char* newPath, const char* deltaPath, uint64_t memoryBudget);
int image_apply_delta(const char* basePath, const char* deltaPath, const char* newPath, uint64_t memoryCap);
// Whether the file at `path` begins with the delta magic (-l lists it as a delta then).
bool is_delta_file(const char* path);
int delta_list(const char* path, bool json);
