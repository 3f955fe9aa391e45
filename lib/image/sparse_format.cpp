// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Sparse image probe: tells a payload that starts with a supported sparse file header.
#include "image/sparse_format.h"

#include "base/fixed_texts.h"
#include "base/text_printf.h"

namespace {

// The header is read byte by byte: the caller's buffer has no alignment promise.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

}  // namespace

SparseVerdict sparse_probe(const uint8_t* buffer, uint32_t length) {
    SparseVerdict p;
    if (length < SPARSE_FILE_HDR_SZ) {
        p.note =
            fixed_failure(text_printf(kProbeTooShort, static_cast<int>(length), static_cast<int>(SPARSE_FILE_HDR_SZ)));
        return p;
    }
    if (buffer == nullptr || le32(buffer) != SPARSE_HEADER_MAGIC) return p;

    const uint16_t major = le16(buffer + 4);
    const uint16_t fileHeaderSize = le16(buffer + 8);
    const uint16_t chunkHeaderSize = le16(buffer + 10);
    if (major == SPARSE_MAJOR_VERSION && fileHeaderSize == SPARSE_FILE_HDR_SZ &&
        chunkHeaderSize == SPARSE_CHUNK_HDR_SZ) {
        p.sparse = true;
        return p;
    }
    p.note = fixed_failure(text_printf(kProbeOtherHeader, unsigned{SPARSE_MAJOR_VERSION}, unsigned{SPARSE_FILE_HDR_SZ},
                                       unsigned{SPARSE_CHUNK_HDR_SZ}, unsigned{major}, unsigned{fileHeaderSize},
                                       unsigned{chunkHeaderSize}));
    return p;
}

int kestrel_simg_probe(const uint8_t* buffer, uint32_t length) {
    const SparseVerdict p = sparse_probe(buffer, length);
    report(p.note);
    return p.sparse ? 1 : 0;
}
