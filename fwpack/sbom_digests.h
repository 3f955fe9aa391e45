// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The digests a bill of materials gives: SHA-1, SHA-256 and SHA-512 of a whole image and of each
// distinct data span of its items, all from one read of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/manifest.h"

struct Digests {
    uint8_t sha1[20] = {};
    uint8_t sha256[32] = {};
    uint8_t sha512[64] = {};
};

// The digests of [0, fileSize) of the file open as `fd` into `whole`, and of each of `spans`
// (which lie inside it; they may overlap) into `ofSpans`, from one read of the file by its data
// ranges: every byte of it read once, holes hashed as the zeros they read as without being read.
// The six digest streams (three of the file, three of the spans) run on `threads` threads of their
// own beside the read, each taking every piece read in file order; with 0 they run on the
// caller's thread between the reads. The file must still hold `fileSize` bytes at the end. false
// with the reason in `error` (text to show, no line end).
bool digest_image(int fd, uint64_t fileSize, const std::vector<ItemSpan>& spans, unsigned threads, Digests* whole,
                  std::vector<Digests>* ofSpans, std::string* error);

// The threads digest_image is given for an image: one a stream, as far as there are processors.
unsigned digest_threads();
