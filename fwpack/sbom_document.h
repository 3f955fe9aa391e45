// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// A bill of materials of an image, as the two JSON documents it is written in: CycloneDX 1.6 and
// SPDX 2.3. The image is the firmware described, each table entry one component (a file) of it.
// The same facts give the same bytes: nothing here reads a clock or draws a random number.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fwpack/sbom_digests.h"

// A fact as a name and a text value (CycloneDX properties, SPDX annotations), names in the
// "fwpack:" namespace.
struct SbomProperty {
    std::string name, value;
};

// One entry of the item table.
struct SbomItem {
    uint32_t entry = 0;             // its position in the table
    uint32_t id = 0;                // its itemId
    std::string mainType, subType;  // as stored: any bytes, escaped when written
    std::string name;               // the file -d and -x give it
    uint64_t offset = 0, size = 0;
    bool sparse = false;
    std::optional<uint32_t> shares;  // the itemId of the entry whose data it shares
    Digests digests;                 // of its data
};

struct SbomImage {
    std::string name;         // the image's file name, without its directory
    std::string created;      // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string toolVersion;  // fwpack's
    Digests digests;          // of the whole file
    // Facts of the image as a whole (size, item count, stored checksum), then the attributes its
    // signature file signs, as "fwpack:signed:NAME", when its signatures checked under the keys
    // given (--sbom --key).
    std::vector<SbomProperty> properties;
    std::vector<SbomItem> items;
};

// The image's facts in the order both documents give them.
std::vector<SbomProperty> image_properties(uint64_t size, uint32_t itemCount, uint32_t checksum);

// Receives the document in pieces, in order; false when it cannot take them.
using SbomSink = std::function<bool(std::string_view)>;

enum class SbomFormat { cyclonedx, spdx };

// Writes the document, pretty-printed JSON ending with a line end, to `sink` in pieces of about
// 1 MiB (its size grows with the number of items, never with their sizes). false when the sink
// failed.
bool write_sbom(const SbomImage& image, SbomFormat format, const SbomSink& sink);
