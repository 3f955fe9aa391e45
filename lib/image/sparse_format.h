// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Recognises the file header of a sparse image, which marks a payload as sparse in the item table.
#pragma once

#include <cstdint>

#include "base/report.h"

inline constexpr uint32_t SPARSE_HEADER_MAGIC = 0xED26FF3Au;
inline constexpr uint16_t SPARSE_MAJOR_VERSION = 1;
inline constexpr uint16_t SPARSE_FILE_HDR_SZ = 28;
inline constexpr uint16_t SPARSE_CHUNK_HDR_SZ = 12;

// What the probe found: whether the buffer starts with a supported sparse header and, for a buffer
// too short or a sparse header of another kind, the probe's message (a warning: the payload is
// then stored as an ordinary one).
struct SparseVerdict {
    bool sparse = false;
    Failure note;
};
SparseVerdict sparse_probe(const uint8_t* buffer, uint32_t length);

// 1 when `buffer` (of which the caller vouches for `length` bytes) starts with a supported sparse
// image header, otherwise 0; the probe's message, if any, is reported. The classic form of
// sparse_probe, for its callers; the packer uses sparse_probe itself.
int kestrel_simg_probe(const uint8_t* buffer, uint32_t length);
