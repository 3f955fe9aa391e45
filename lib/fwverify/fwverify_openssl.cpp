// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The OpenSSL 3 backend: SHA-256 and the signature checks through EVP. OpenSSL allocates its
// objects itself (a digest context per verifier, a key object per trusted key).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include "fwverify/fwverify_internal.h"

namespace fwv {

namespace {

struct OpensslSha {
    EVP_MD_CTX* ctx;
    EVP_MD* md;
};
static_assert(sizeof(OpensslSha) <= sizeof(Sha256::state), "the hash state fits");
static_assert(sizeof(EVP_PKEY*) <= sizeof(KeyHandle::state), "the key handle fits");

OpensslSha* state_of(Sha256* sha) { return reinterpret_cast<OpensslSha*>(sha->state); }
EVP_PKEY* pkey_of(const KeyHandle* handle) {
    EVP_PKEY* pkey = nullptr;
    memcpy(&pkey, handle->state, sizeof pkey);
    return pkey;
}

}  // namespace

bool sha256_setup(Sha256* sha) {
    OpensslSha* s = state_of(sha);
    s->ctx = EVP_MD_CTX_new();
    s->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (s->ctx && s->md) return true;
    sha256_free(sha);
    return false;
}

void sha256_free(Sha256* sha) {
    OpensslSha* s = state_of(sha);
    EVP_MD_CTX_free(s->ctx);
    EVP_MD_free(s->md);
    s->ctx = nullptr;
    s->md = nullptr;
}

bool sha256_start(Sha256* sha) { return EVP_DigestInit_ex2(state_of(sha)->ctx, state_of(sha)->md, nullptr) == 1; }

bool sha256_update(Sha256* sha, const unsigned char* data, size_t size) {
    return size == 0 || EVP_DigestUpdate(state_of(sha)->ctx, data, size) == 1;
}

bool sha256_finish(Sha256* sha, unsigned char digest[32]) {
    unsigned int n = 0;
    return EVP_DigestFinal_ex(state_of(sha)->ctx, digest, &n) == 1 && n == 32;
}

KeyLoad key_load(KeyHandle* handle, const KeyParts& parts, const char** reason) {
    const unsigned char* p = parts.der;
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(parts.derSize));
    if (!pkey) {
        *reason = parts.kind == kP256 ? "its EC point is not on P-256" : "OpenSSL cannot read the key";
        return KeyLoad::refused;
    }
    if (parts.kind == kP256) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        const bool sound = ctx && EVP_PKEY_public_check(ctx) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!sound) {
            EVP_PKEY_free(pkey);
            *reason = "its EC point fails the public-key check (not on P-256, or the point at infinity)";
            return KeyLoad::refused;
        }
    }
    memcpy(handle->state, &pkey, sizeof pkey);
    return KeyLoad::ok;
}

void key_free(KeyHandle* handle, KeyKind) {
    EVP_PKEY_free(pkey_of(handle));
    memset(handle->state, 0, sizeof handle->state);
}

int signature_valid(const KeyHandle* handle, KeyKind kind, const unsigned char* message, size_t messageSize,
                    const unsigned char digest[32], const unsigned char* signature, size_t signatureSize) {
    EVP_PKEY* pkey = pkey_of(handle);
    int valid = 0;
    if (kind == kEd25519) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx) return -1;
        valid = EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
                EVP_DigestVerify(ctx, signature, signatureSize, message, messageSize) == 1;
        EVP_MD_CTX_free(ctx);
    } else {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        if (!ctx) return -1;
        bool ready = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
        if (ready && kind == kRsa) {
            ready = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1;
        }
        valid = ready && EVP_PKEY_verify(ctx, signature, signatureSize, digest, 32) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    ERR_clear_error();
    return valid;
}

const char* backend_name() { return "openssl"; }

}  // namespace fwv
