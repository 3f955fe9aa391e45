// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The Mbed TLS backend (2.28): SHA-256 in the context itself, ECDSA P-256 and RSA-PSS through
// its pk and rsa modules, which allocate the key objects. Mbed TLS 2.28 has no Ed25519: such keys
// are refused when they are given.
#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include "fwverify/fwverify_internal.h"

namespace fwv {

namespace {

static_assert(sizeof(mbedtls_sha256_context) <= sizeof(Sha256::state), "the hash state fits");
static_assert(sizeof(mbedtls_pk_context) <= sizeof(KeyHandle::state), "the key handle fits");

mbedtls_sha256_context* state_of(Sha256* sha) { return reinterpret_cast<mbedtls_sha256_context*>(sha->state); }
mbedtls_pk_context* pk_of(KeyHandle* handle) { return reinterpret_cast<mbedtls_pk_context*>(handle->state); }
const mbedtls_pk_context* pk_of(const KeyHandle* handle) {
    return reinterpret_cast<const mbedtls_pk_context*>(handle->state);
}

KeyLoad setup_failed(int rc, const char** reason) {
    *reason = "Mbed TLS cannot make a key object";
    return rc == MBEDTLS_ERR_PK_ALLOC_FAILED ? KeyLoad::failed : KeyLoad::refused;
}

KeyLoad load_ec(mbedtls_pk_context* pk, const KeyParts& parts, const char** reason) {
    const int rc = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc != 0) return setup_failed(rc, reason);
    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk);
    if (mbedtls_ecp_group_load(&ec->grp, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_ecp_point_read_binary(&ec->grp, &ec->Q, parts.publicKey, parts.publicKeySize) != 0 ||
        mbedtls_ecp_check_pubkey(&ec->grp, &ec->Q) != 0) {
        *reason = "its EC point fails the public-key check (not on P-256, or the point at infinity)";
        return KeyLoad::refused;
    }
    return KeyLoad::ok;
}

KeyLoad load_rsa(mbedtls_pk_context* pk, const KeyParts& parts, const char** reason) {
    const int rc = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (rc != 0) return setup_failed(rc, reason);
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    if (mbedtls_rsa_import_raw(rsa, parts.modulus, parts.modulusSize, nullptr, 0, nullptr, 0, nullptr, 0,
                               parts.exponent, parts.exponentSize) != 0 ||
        mbedtls_rsa_complete(rsa) != 0 || mbedtls_rsa_check_pubkey(rsa) != 0) {
        *reason = "its RSA key fails the public-key check";
        return KeyLoad::refused;
    }
    return KeyLoad::ok;
}

}  // namespace

bool sha256_setup(Sha256* sha) {
    mbedtls_sha256_init(state_of(sha));
    return true;
}

void sha256_free(Sha256* sha) { mbedtls_sha256_free(state_of(sha)); }

bool sha256_start(Sha256* sha) { return mbedtls_sha256_starts_ret(state_of(sha), 0) == 0; }

bool sha256_update(Sha256* sha, const unsigned char* data, size_t size) {
    return mbedtls_sha256_update_ret(state_of(sha), data, size) == 0;
}

bool sha256_finish(Sha256* sha, unsigned char digest[32]) {
    return mbedtls_sha256_finish_ret(state_of(sha), digest) == 0;
}

KeyLoad key_load(KeyHandle* handle, const KeyParts& parts, const char** reason) {
    mbedtls_pk_context* pk = pk_of(handle);
    mbedtls_pk_init(pk);
    KeyLoad load = KeyLoad::refused;
    switch (parts.kind) {
        case kEd25519: *reason = "an Ed25519 key, which this build's crypto backend (Mbed TLS) does not support"; break;
        case kP256: load = load_ec(pk, parts, reason); break;
        case kRsa: load = load_rsa(pk, parts, reason); break;
        default: *reason = "a key of an unknown kind"; break;
    }
    if (load != KeyLoad::ok) mbedtls_pk_free(pk);
    return load;
}

void key_free(KeyHandle* handle, KeyKind) { mbedtls_pk_free(pk_of(handle)); }

int signature_valid(const KeyHandle* handle, KeyKind kind, const unsigned char*, size_t, const unsigned char digest[32],
                    const unsigned char* signature, size_t signatureSize) {
    const mbedtls_pk_context* pk = pk_of(handle);
    if (kind == kP256) {
        return mbedtls_ecdsa_read_signature(mbedtls_pk_ec(*pk), digest, 32, signature, signatureSize) == 0;
    }
    if (kind != kRsa) return 0;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
    if (signatureSize != mbedtls_rsa_get_len(rsa)) return 0;
    return mbedtls_rsa_rsassa_pss_verify_ext(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32, digest,
                                             MBEDTLS_MD_SHA256, MBEDTLS_RSA_SALT_LEN_ANY, signature) == 0;
}

const char* backend_name() { return "mbedtls"; }

}  // namespace fwv
