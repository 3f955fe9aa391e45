// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Sparse image probe: tells a payload that starts with a supported sparse file header.
#include "image/sparse_format.h"

#include "base/fixed_texts.h"
#include "base/le_bytes.h"
#include "base/text_printf.h"

SparseVerdict sparse_probe(const uint8_t* buffer, uint32_t length) {
    SparseVerdict p;
    if (length < SPARSE_FILE_HDR_SZ) {
        p.note =
            fixed_failure(text_printf(kProbeTooShort, static_cast<int>(length), static_cast<int>(SPARSE_FILE_HDR_SZ)));
        return p;
    }
    if (buffer == nullptr || le_get32(buffer) != SPARSE_HEADER_MAGIC) return p;

    const uint16_t major = le_get16(buffer + 4);
    const uint16_t fileHeaderSize = le_get16(buffer + 8);
    const uint16_t chunkHeaderSize = le_get16(buffer + 10);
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
