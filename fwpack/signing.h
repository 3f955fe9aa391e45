// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Signed images: the signing commands (--sign, --sign-input, --attach-sig, --keygen) and the
// fail-closed check of an image against its signature file (--verify-sig, and -v with --key).
// Signatures stand in a file of their own beside the image; the image's bytes never change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fwpack/signing_keys.h"
#include "image/manifest.h"

class ImageFile;

// Exit statuses of the signing commands and of the signature check, one per kind of failure.
inline constexpr int kSigStatusNoKey = 20;       // no trusted key was given
inline constexpr int kSigStatusBadKey = 21;      // a key cannot be loaded, is not of a supported kind, or is degenerate
inline constexpr int kSigStatusNoFile = 22;      // there is no signature file
inline constexpr int kSigStatusBadFile = 23;     // the signature file cannot be read or is not one
inline constexpr int kSigStatusImage = 24;       // the image cannot be read, or no manifest made of it
inline constexpr int kSigStatusInvalid = 25;     // a signature by a trusted key is not valid
inline constexpr int kSigStatusUntrusted = 26;   // no signature by a trusted key (with --all: one not by one)
inline constexpr int kSigStatusMismatch = 27;    // the image does not match its signed manifest
inline constexpr int kSigStatusThreshold = 28;   // valid signatures by fewer trusted keys than --threshold
inline constexpr int kSigStatusCompatible = 29;  // the signed compatible string is missing or not --compatible
inline constexpr int kSigStatusVersion = 30;     // the signed version is missing or below --min-version
inline constexpr int kSigStatusUnsound = 31;     // signing: the image fails its own check (seal, digest records)

// The stable word for a status in JSON documents ("untrusted", "threshold", ...); null for 0.
const char* signature_failure_word(int status);

// What the signature check is asked for.
struct SignatureCheck {
    std::vector<std::string> keys;          // the trusted public keys
    std::string sigPath;                    // empty: IMAGE.sig
    bool all = false;                       // every signature must be valid under a trusted key
    size_t threshold = 1;                   // distinct trusted keys with a valid signature needed
    std::optional<std::string> compatible;  // the signed compatible string must be this
    std::optional<uint64_t> minVersion;     // the signed version must be at least this
};

// What the check found.
struct SignatureVerdict {
    size_t number = 0;  // from 1, in the file's order
    SigAlgorithm algorithm = SigAlgorithm::ed25519;
    std::string keyId;
    std::string keyName;  // the trusted key it is by, or empty
    enum Kind { valid, invalid, untrusted } kind = untrusted;
    std::string reason;
};

struct SignatureReport {
    std::string sigPath;
    bool all = false;               // as asked
    bool signatureChecked = false;  // a trusted key's signature is valid: the attributes are its
    Attributes attributes;          // signed ones, once a signature is checked
    std::vector<ManifestCheck> records;
    size_t recordsLeftOut = 0;  // differing records past the first few, not listed
    std::vector<SignatureVerdict> signatures;
    int status = 0;      // 0, or one of kSigStatus*
    std::string reason;  // of the failure
};

// Checks the image open as `imageFd` (named `imagePath`) against its signature file: the keys, then
// the signature file (no longer than the image's manifest and signatures can make it) and its
// signatures over the manifest it holds, then the signed attributes under the policy, and only
// then the image's bytes against the signed manifest.
SignatureReport check_signatures(int imageFd, const std::string& imagePath, const SignatureCheck& check);
// The report as lines: "ok" ones on standard output, "FAIL" ones and a failed verdict on standard
// error; the verdict last.
void print_signature_report(const SignatureReport& report);
// The report as the members of a JSON object, each line indented by `indent` spaces, without the
// braces and with no comma after the last.
void print_signature_report_json(const SignatureReport& report, int indent);

// The attributes of the signature file beside an image, for -l: read within the image's limit and
// shown as not checked, unless a signature by one of `keys` is valid.
struct ListedAttributes {
    bool present = false;  // a signature file was there (or named)
    bool read = false;     // and its attributes could be read
    std::string sigPath;
    Attributes attributes;
    bool checked = false;
    std::string checkedBy;  // the trusted key whose signature is valid
    int status = 0;         // of a failure (reported), or of a check that did not pass
    std::string reason;     // why the attributes are not checked
};
ListedAttributes list_attributes(int imageFd, const char* imagePath, const char* sigPath,
                                 const std::vector<std::string>& keys);
void print_listed_attributes(const ListedAttributes& listed, bool json);

// Reads the signature file at `sigPath` for the image open as `imageFd`, no further than the
// longest signature file the image can have, and parses its form (nothing of its manifest). 0, or
// the status (22 for a missing file) with the whole message in `reason`.
int read_signature_file(int imageFd, const std::string& imagePath, const std::string& sigPath, SignatureFile* file,
                        std::string* reason);

// One --attr NAME=VALUE into `attributes`; false with the reason (a name twice, a bad name or value).
bool add_attribute_option(std::string_view text, Attributes* attributes, std::string* error);

// The commands. Each returns its exit status (0, 255 or a kSigStatus*) and reports its failure.
int image_sign(const char* imagePath, const char* keyName, const char* sigPath, const Attributes& attributes);
int image_sign_input(const char* imagePath, const Attributes& attributes);
int image_attach_sig(const char* imagePath, const char* signaturePath, const char* keyName, const char* sigPath,
                     const Attributes& attributes);
int image_verify_sig(const char* imagePath, const SignatureCheck& check, bool json);
int image_keygen(const char* algorithm, const char* privatePath, const char* publicPath);

// -v with its options: the digest records' check as before, as JSON with `json`, and the signature
// check after it when `signatures` is given.
int image_verify_with(const char* archivePath, bool json, const SignatureCheck* signatures);
// The image's own check before it is signed: its seal and every digest record, as -v checks them
// (nothing printed). 0, kSigStatusUnsound with the reason, or kSigStatusImage when it cannot be
// read (the reason, or empty when it was reported).
int image_sound(ImageFile& image, std::string* reason);
// -l with the signed attributes of its signature file (`sigPath` null: the one beside the image,
// when there is one), checked under `keys` when any are given.
int image_list_with(const char* archivePath, bool json, const char* sigPath, const std::vector<std::string>& keys);
