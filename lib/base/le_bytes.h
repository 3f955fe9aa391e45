// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Little-endian fields of on-disk records, read and written byte by byte whatever the host's order:
// the one field access of the image records and of delta files.
#pragma once

#include <cstdint>

inline uint16_t le_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le_get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le_get64(const uint8_t* p) { return le_get32(p) | static_cast<uint64_t>(le_get32(p + 4)) << 32; }

inline void le_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void le_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void le_put64(uint8_t* p, uint64_t v) {
    le_put32(p, static_cast<uint32_t>(v));
    le_put32(p + 4, static_cast<uint32_t>(v >> 32));
}
