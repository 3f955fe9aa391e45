// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: the image.cfg parser on arbitrary text (exactly the input's bytes, no terminator).
//
// Beyond "no crash, no leak, no overrun", every outcome is checked against what the parser
// promises: on success a non-empty chain of entries whose fields are terminated and non-empty, no
// repeated (main_type, sub_type) pair, and an itemTotal of one entry per line plus one per
// verify-list line; on failure no chain and itemTotal untouched. Each input gets a decoder record
// of its own, created and released around the parse.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "image/voraImage.h"
#include "support.h"

namespace {

bool terminated_and_filled(const char* field, size_t size) {
    const size_t n = strnlen(field, size);
    return n > 0 && n < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int rc;
    {
        fuzz::Guarded guard("");  // the parser writes no file at all
        fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
        rc = image_cfg_parse(reinterpret_cast<const char*>(data), size);
    }
    _ImageDecoder_if* dec = ImageDecoder;
    if (rc == 0) {
        fuzz::require(dec->fileList != nullptr, "a parse that succeeds has at least one entry");
        int64_t total = 0;
        std::set<std::pair<std::string, std::string>> pairs;
        for (const filelist_t* e = dec->fileList; e; e = e->next) {
            fuzz::require(terminated_and_filled(e->file, sizeof e->file), "file field empty or unterminated");
            fuzz::require(terminated_and_filled(e->main_type, sizeof e->main_type), "main_type empty or unterminated");
            fuzz::require(terminated_and_filled(e->sub_type, sizeof e->sub_type), "sub_type empty or unterminated");
            fuzz::require(e->verify == 0 || e->verify == 1, "verify is neither 0 nor 1");
            fuzz::require(pairs.emplace(e->main_type, e->sub_type).second, "a repeated type pair was accepted");
            // The values come from one line: no line end can be inside them.
            for (const char* f : {e->file, e->main_type, e->sub_type}) {
                fuzz::require(!std::strpbrk(f, "\r\n\""), "a value holds a line end or a double quote");
            }
            total += 1 + e->verify;
        }
        fuzz::require(dec->itemTotal == total, "itemTotal differs from the entries the chain needs");
    } else {
        fuzz::require(rc == -1, "the parser returned neither 0 nor -1");
        fuzz::require(dec->fileList == nullptr, "a failed parse left a chain");
        fuzz::require(dec->itemTotal == 0, "a failed parse changed itemTotal");
    }
    image_cfg_free();
    VoraImage_Final(dec);
    fuzz::require(ImageDecoder == nullptr, "VoraImage_Final left the global set");
    return 0;
}
