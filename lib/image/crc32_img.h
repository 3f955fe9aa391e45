// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image checksum of a file: the checksum kernels fed with a file's bytes from an offset to its
// end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/report.h"

// Checksum of the bytes of the regular file open as `fd` from `offset` to its end (0xFFFFFFFF when
// `offset` is at or past the end) into `crc`, read by its data ranges, several stretches at once for
// a large file. `progress`, when given, is told of the bytes done as they are done (from several
// threads at once for a large file). A read that fails gives "cannot read image NAME: REASON"
// ("cannot read the image: REASON" without a name) and leaves `crc` as it was.
Failure image_file_crc(int fd, uint64_t offset, std::string_view name, uint32_t* crc,
                       void (*progress)(uint64_t bytes) = nullptr);

// The decoder interface's checksum of a stream, for its callers (the commands use image_file_crc).
// Checksum of the bytes of `stream` from `offset` to its end (0xFFFFFFFF when `offset` is at or
// past the end); the stream is left at its end. A null stream writes "bad param!!\n" to standard
// error and gives 0xFFFFFFFF; a seek, allocation or read failure is reported and also gives
// 0xFFFFFFFF.
uint32_t calc_img_crc(FILE* stream, uint64_t offset);
