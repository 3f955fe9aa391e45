// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What the verifier's tests share: key pairs and signatures made with the openssl command line
// (the oracle for the cryptography), manifests taken from fwpack --sign-input with attribute
// lines added, signature files written by hand, and the library run over an image in chunks with
// every sink call recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace fwvtest {

using testutil::TempDir;

inline const std::string kFwverify = FWVERIFY_BIN;
inline const std::string kCrypto = FWVERIFY_CRYPTO_NAME;  // "openssl" or "mbedtls"

// A key pair made by openssl genpkey: PEM files, and the public key's DER and id.
struct KeyPair {
    std::string algorithm;              // "ed25519", "ecdsa-p256", "rsa-3072"
    std::string privatePem, publicPem;  // file paths
    std::string publicDer;              // bytes
    std::string id;                     // SHA-256 of the DER, hex
};
// One key pair per algorithm and name, made once per test program (RSA takes a while).
const KeyPair& key(const std::string& algorithm, const std::string& name = "a");
// The algorithms this build's backend verifies.
std::vector<std::string> algorithms();

// A signature line for `manifest` by `k`, made by openssl.
std::string signature_line(const std::string& manifest, const KeyPair& k);
std::string signature_file(const std::string& manifest, const std::vector<std::string>& lines);
// The manifest with "attr NAME=HEX" lines after its first line (in the order given).
std::string with_attributes(const std::string& manifest, const std::vector<std::pair<std::string, std::string>>& attrs);
std::string hex_of(const std::string& bytes);

// The bundled example image packed by fwpack, and its manifest.
struct Example {
    TempDir dir;
    std::string path, image, manifest;
    Example();
};
// fwpack --sign-input of the image at `path` (empty when fwpack has none).
std::string manifest_of(const std::string& path);

struct Policy {
    std::optional<std::string> compatible;
    std::optional<uint64_t> floor;
    unsigned threshold = 1;
};

struct LibraryRun {
    int status = -1;
    std::string reason;
    bool begun = false;               // fwverify_begin succeeded
    std::vector<std::string> events;  // "begin 0", "end 0", "shared 2 of 0", "discard 27"
    std::vector<std::string> data;    // by entry: the bytes the sink got
    size_t pushed = 0;                // image bytes taken before the verdict
};
// Runs the library: keys (bytes), the signature file, the policy, then the image in chunks of
// `chunk` bytes.
LibraryRun run_library(const std::vector<std::string>& keys, const std::string& sigFile, const std::string& image,
                       const Policy& policy = {}, size_t chunk = 4096);

}  // namespace fwvtest
