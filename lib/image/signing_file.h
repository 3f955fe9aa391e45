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

enum class SigAlgorithm { ed25519, ecdsa_p256, rsa_pss };

// The names used in signature files ("ed25519", "ecdsa-p256-sha256", "rsa-pss-sha256").
const char* algorithm_name(SigAlgorithm algorithm);
std::optional<SigAlgorithm> algorithm_named(std::string_view name);

inline constexpr size_t kSignatureMax = 2048;  // bytes of one signature (RSA of 16384 bits)
inline constexpr size_t kSignaturesMax = 256;  // signatures in one file

// The longest signature file an image can have: the longest manifest of the image (see
// manifest_length_limit) with the most attribute lines at their longest, and the most signatures
// at their longest. Both sides keep to it: a signer never writes more, and a checker never reads
// more, so a signature file's cost is bounded by the image's own manifest whatever the file holds.
uint64_t signature_file_limit(uint64_t fileSize, uint32_t itemCount);
// The same for the image open as `fd`, from its length and its header's entry count (the only
// bytes of the image it reads). false with the reason when the image cannot be read.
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
