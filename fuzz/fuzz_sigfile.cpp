// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: the readers of what a signature file holds, on arbitrary bytes -- its framing, the
// signed attributes of its manifest, and the comparison of its records with an image's manifest.
//
// Beyond "no crash, no leak, no overrun": a file that is read is written back byte for byte (the
// form has one spelling), attributes that are read are written back to the same manifest, and a
// manifest compared with itself matches in every record it does not repeat.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/manifest.h"
#include "image/signing_file.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    SignatureFile file;
    std::string error;
    // The input as a signature file, or, when it is not one, as a manifest.
    const bool isFile = parse_signature_file(bytes, &file, &error);
    if (isFile) fuzz::require(format_signature_file(file) == bytes, "a signature file read is written back as it was");
    const std::string manifest = isFile ? file.manifest : std::string(bytes);

    Attributes attributes;
    size_t recordsAt = 0;
    if (split_attributes(manifest, &attributes, &recordsAt, &error)) {
        fuzz::require(attributes.size() <= kAttributesMax, "at most 64 attributes are read");
        const std::string plain = std::string(kManifestFirstLine) + manifest.substr(recordsAt);
        fuzz::require(manifest_with_attributes(plain, attributes) == manifest,
                      "attributes read are written back to the same manifest");
        fuzz::require(same_records(manifest, recordsAt, plain), "a manifest's records are its own");
    }
    std::vector<ManifestCheck> checks;
    if (compare_manifests(manifest, manifest, &checks, &error)) {
        // A record matches itself; only a repeat of a record already matched is one too many.
        for (size_t i = 0; i < checks.size(); ++i) {
            if (checks[i].ok) continue;
            fuzz::require(checks[i].reason == "in the manifest, not in the image",
                          "a manifest matches itself in every record it does not repeat");
            bool repeat = false;
            for (size_t j = 0; j < i && !repeat; ++j) repeat = checks[j].ok && checks[j].kind == checks[i].kind;
            fuzz::require(repeat, "a record that does not match itself repeats one that does");
        }
    }
    return 0;
}
