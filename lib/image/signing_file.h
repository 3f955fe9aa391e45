// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signature file that stands beside an image: the image's manifest and the signatures made of
// it, one per key, as text.
//
//   fwpack-signatures 1
//   manifest <length>
//   <the manifest: length bytes, ending in a line end>
//   signature <algorithm> key=<64 hex digits> <the signature in hex>
//   ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signature_limit.h"

enum class SigAlgorithm { ed25519, ecdsa_p256, rsa_pss };

// The names used in signature files ("ed25519", "ecdsa-p256-sha256", "rsa-pss-sha256").
const char* algorithm_name(SigAlgorithm algorithm);
std::optional<SigAlgorithm> algorithm_named(std::string_view name);

// The longest signature file of the image open as `fd` (signature_file_limit of
// base/signature_limit.h, the bound every writer and reader keeps to), from its length and its
// header's entry count (the only bytes of the image it reads). false with the reason when the
// image cannot be read.
bool signature_file_limit_of(int fd, uint64_t* limit, std::string* error);

struct SignatureEntry {
    SigAlgorithm algorithm = SigAlgorithm::ed25519;
    std::string keyId;      // 64 hex digits
    std::string signature;  // the raw bytes
};

struct SignatureFile {
    std::string manifest;
    std::vector<SignatureEntry> signatures;  // in the file's order, at most one per key
};

std::string format_signature_file(const SignatureFile& file);
// false with the reason when `bytes` is not a signature file in the form above.
bool parse_signature_file(std::string_view bytes, SignatureFile* file, std::string* error);
// Adds the signature, or replaces the one of the same key where it stood. True when it replaced.
bool put_signature(SignatureFile* file, SignatureEntry entry);
