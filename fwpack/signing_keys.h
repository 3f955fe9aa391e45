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

// Loads the key that `name` names: a file, or a name for OpenSSL's store. With `wantPrivate` only a
// private key will do; otherwise a public key (or the public half of a private one). false with
// the reason.
bool load_key(const std::string& name, bool wantPrivate, SigningKey* key, std::string* error);

// Signs `message` (Ed25519 over the bytes; ECDSA P-256 and RSA-PSS over their SHA-256, PSS with
// a salt as long as the digest). The signature as OpenSSL writes it: 64 raw bytes for Ed25519,
// DER for ECDSA, the modulus' length for RSA.
bool sign_message(const SigningKey& key, std::string_view message, std::string* signature, std::string* error);
// Whether `signature` is valid for `message` under `key` (an RSA-PSS salt of any length).
bool verify_message(const SigningKey& key, std::string_view message, std::string_view signature);

// A new key pair of `algorithm` (RSA: 3072 bits) and its two PEM texts (PKCS#8 private key,
// SubjectPublicKeyInfo public key). false with the reason.
bool generate_key(SigAlgorithm algorithm, SigningKey* key, std::string* privatePem, std::string* publicPem,
                  std::string* error);
