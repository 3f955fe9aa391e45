// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Signed images: the signing commands (--sign, --sign-input, --attach-sig, --keygen) and the
// fail-closed check of an image against its signature file (--verify-sig, and -v with --key).
// Signatures stand in a file of their own beside the image; the image's bytes never change.
#pragma once

#include <string>
#include <vector>

#include "fwpack/signing_keys.h"
#include "image/manifest.h"

// Exit statuses of the signing commands and of the signature check, one per kind of failure.
inline constexpr int kSigStatusNoKey = 20;      // no trusted key was given
inline constexpr int kSigStatusBadKey = 21;     // a key cannot be loaded or is not of a supported kind
inline constexpr int kSigStatusNoFile = 22;     // there is no signature file
inline constexpr int kSigStatusBadFile = 23;    // the signature file cannot be read or is not one
inline constexpr int kSigStatusImage = 24;      // the image cannot be read, or no manifest made of it
inline constexpr int kSigStatusInvalid = 25;    // a signature by a trusted key is not valid
inline constexpr int kSigStatusUntrusted = 26;  // no signature by a trusted key (with --all: one not by one)
inline constexpr int kSigStatusMismatch = 27;   // the image does not match its signed manifest

// What the signature check is asked for.
struct SignatureCheck {
    std::vector<std::string> keys;  // the trusted public keys
    std::string sigPath;            // empty: IMAGE.sig
    bool all = false;               // every signature must be valid under a trusted key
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
    bool all = false;  // as asked
    std::vector<ManifestCheck> records;
    std::vector<SignatureVerdict> signatures;
    int status = 0;      // 0, or one of kSigStatus*
    std::string reason;  // of the failure
};

// Checks the image open as `imageFd` (named `imagePath`) against its signature file.
SignatureReport check_signatures(int imageFd, const std::string& imagePath, const SignatureCheck& check);
// The report as lines: "ok" ones on standard output, "FAIL" ones and a failed verdict on standard
// error; the verdict last.
void print_signature_report(const SignatureReport& report);
// The report as the members of a JSON object, each line indented by `indent` spaces, without the
// braces and with no comma after the last.
void print_signature_report_json(const SignatureReport& report, int indent);

// The commands. Each returns its exit status (0, 255 or a kSigStatus*) and reports its failure.
int image_sign(const char* imagePath, const char* keyName, const char* sigPath);
int image_sign_input(const char* imagePath);
int image_attach_sig(const char* imagePath, const char* signaturePath, const char* keyName, const char* sigPath);
int image_verify_sig(const char* imagePath, const SignatureCheck& check, bool json);
int image_keygen(const char* algorithm, const char* privatePath, const char* publicPath);

// -v with its options: the digest records' check as before, as JSON with `json`, and the signature
// check after it when `signatures` is given.
int image_verify_with(const char* archivePath, bool json, const SignatureCheck* signatures);
