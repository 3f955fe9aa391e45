// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum of a file: the checksum kernels fed with an open stream's bytes from an offset
// to its end.
#pragma once

#include <cstdint>
#include <cstdio>

// Checksum of the bytes of `stream` from `offset` to its end (0xFFFFFFFF when `offset` is at or
// past the end), read by its data ranges; the stream is left at its end. A null stream writes
// "bad param!!\n" to standard error and gives 0xFFFFFFFF; a seek, allocation or read failure is
// reported on standard error and also gives 0xFFFFFFFF.
uint32_t calc_img_crc(FILE* stream, uint64_t offset);

// As calc_img_crc, but tells a failed read (reported on standard error) apart from a checksum:
// false then, and `crc` is left as it was. `progress`, when given, is told of the bytes done as
// they are done (from several threads at once for a large file).
bool calc_img_crc_checked(FILE* stream, uint64_t offset, uint32_t* crc, void (*progress)(uint64_t bytes) = nullptr);
