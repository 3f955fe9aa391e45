// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Signing keys: loaded from a PEM or DER file or from any name OpenSSL's store can open (a pkcs11:
// URI with a provider, say), checked to be of a supported algorithm, and used to sign and verify
// bytes through libcrypto's EVP interface; new key pairs made and written as standard PEM.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image/openssl_owner.h"
#include "image/signing_file.h"

struct SigningKey {
    EvpPkey pkey;
    SigAlgorithm algorithm = SigAlgorithm::ed25519;
    std::string id;    // SHA-256 of the public key's DER (SubjectPublicKeyInfo), 64 hex digits
    std::string name;  // as given, for messages
};

// What a key is loaded for: signing takes a private key, trusting a public one (a private key
// given to be trusted is refused, so that a secret is never handed around as a trusted key).
enum class KeyUse { sign, trust };

// Loads the key that `name` names: a file, or a name for OpenSSL's store. A file (also one named
// by a "file:" URI) must be a regular one, seen before it is opened. A key that needs a
// passphrase or PIN asks for it on the terminal, and fails at once when there is none. Keys of
// other algorithms and degenerate keys (an RSA exponent that is even or under 65537, a public key
// that fails OpenSSL's check, an Ed25519 point of small order) are refused. false with the reason.
bool load_key(const std::string& name, KeyUse use, SigningKey* key, std::string* error);

// Signs `message` (Ed25519 over the bytes; ECDSA P-256 and RSA-PSS over their SHA-256, PSS with
// MGF1-SHA-256 and a 32-byte salt, whatever the key's own default). The signature as OpenSSL
// writes it: 64 raw bytes for Ed25519, DER for ECDSA, the modulus' length for RSA.
bool sign_message(const SigningKey& key, std::string_view message, std::string* signature, std::string* error);
// The public half of `key` as a key of OpenSSL's own (one on a token is verified as a checker
// will verify its signatures, not by the token).
bool public_half(const SigningKey& key, SigningKey* half);
// Whether `signature` is valid for `message` under `key` (an RSA-PSS salt of any length).
bool verify_message(const SigningKey& key, std::string_view message, std::string_view signature);

// A new key pair of `algorithm` (RSA: 3072 bits) and its two PEM texts (PKCS#8 private key,
// SubjectPublicKeyInfo public key). false with the reason.
bool generate_key(SigAlgorithm algorithm, SigningKey* key, std::string* privatePem, std::string* publicPem,
                  std::string* error);
