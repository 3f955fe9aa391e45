// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Keys for signing: loading through OpenSSL's store, the algorithm checks, signing, verifying and
// making key pairs, all through EVP.
#include "fwpack/signing_keys.h"
#include "base/small_file.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "image/manifest.h"
#include "image/signing_file.h"

namespace {

constexpr size_t kKeyFileMax = size_t{1} << 20;
constexpr int kRsaMinBits = 2048;

// Which of our algorithms the key is for; false with the reason when none.
bool classify(EVP_PKEY* pkey, SigAlgorithm* algorithm, std::string* error) {
    char text[160];
    if (EVP_PKEY_is_a(pkey, "ED25519")) {
        *algorithm = SigAlgorithm::ed25519;
        return true;
    }
    if (EVP_PKEY_is_a(pkey, "EC")) {
        char group[64] = "";
        size_t length = 0;
        if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &length) == 1 &&
            (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0)) {
            *algorithm = SigAlgorithm::ecdsa_p256;
            return true;
        }
        std::snprintf(text, sizeof text, "an EC key on the curve %s (of the curves only P-256 is supported)",
                      group[0] ? group : "(unnamed)");
        *error = text;
        return false;
    }
    if (EVP_PKEY_is_a(pkey, "RSA") || EVP_PKEY_is_a(pkey, "RSA-PSS")) {
        const int bits = EVP_PKEY_get_bits(pkey);
        if (bits >= kRsaMinBits) {
            *algorithm = SigAlgorithm::rsa_pss;
            return true;
        }
        std::snprintf(text, sizeof text, "an RSA key of %d bits (at least %d are needed)", bits, kRsaMinBits);
        *error = text;
        return false;
    }
    const char* type = EVP_PKEY_get0_type_name(pkey);
    std::snprintf(text, sizeof text, "a key of type %s (the algorithms are Ed25519, ECDSA P-256 and RSA-PSS)",
                  type ? type : "(unknown)");
    *error = text;
    return false;
}

// SHA-256 of the DER SubjectPublicKeyInfo, in hex.
bool key_id(EVP_PKEY* pkey, std::string* id, std::string* error) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(pkey, &der);
    const OsslBytes owned(der);
    unsigned char digest[32];
    size_t digestLength = 0;
    if (length <= 0 ||
        EVP_Q_digest(nullptr, "SHA256", nullptr, der, static_cast<size_t>(length), digest, &digestLength) != 1) {
        *error = "cannot encode its public key (" + openssl_error() + ")";
        return false;
    }
    *id = hex_text(std::string_view(reinterpret_cast<const char*>(digest), digestLength));
    return true;
}

// The first key in what the store context yields: private only, or public and private.
EvpPkey take_key(OSSL_STORE_CTX* store, bool wantPrivate) {
    // A loader that keeps failing without reaching its end stops after a few tries.
    for (int tries = 0; tries < 64 && !OSSL_STORE_eof(store); ++tries) {
        const StoreInfo info(OSSL_STORE_load(store));
        if (!info) continue;
        const int type = OSSL_STORE_INFO_get_type(info.get());
        if (type == OSSL_STORE_INFO_PKEY) return EvpPkey(OSSL_STORE_INFO_get1_PKEY(info.get()));
        if (!wantPrivate && type == OSSL_STORE_INFO_PUBKEY) return EvpPkey(OSSL_STORE_INFO_get1_PUBKEY(info.get()));
    }
    return nullptr;
}

// A name that begins with a URI scheme ("pkcs11:", "file:").
bool has_scheme(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

bool load_key(const std::string& name, bool wantPrivate, SigningKey* key, std::string* error) {
    // A file is read here (whole, never a pipe or a device) and handed to the store; any other name
    // is the store's to open, through whichever loader or provider takes its scheme.
    struct stat st;
    std::string bytes;
    Bio bio;
    StoreCtx store;
    const UI_METHOD* ui = UI_get_default_method();  // asks on the terminal for a passphrase or PIN, when there is one
    if (stat(name.c_str(), &st) == 0 || !has_scheme(name)) {
        if (read_small_file(name, kKeyFileMax, &bytes, error) != SmallRead::ok) return false;
        bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio)
            store.reset(OSSL_STORE_attach(bio.get(), "file", nullptr, nullptr, ui, nullptr, nullptr, nullptr, nullptr));
    } else {
        store.reset(OSSL_STORE_open_ex(name.c_str(), nullptr, nullptr, ui, nullptr, nullptr, nullptr, nullptr));
    }
    if (!store) {
        *error = "cannot open it (" + openssl_error() + ")";
        return false;
    }
    if (wantPrivate) (void)OSSL_STORE_expect(store.get(), OSSL_STORE_INFO_PKEY);
    key->pkey = take_key(store.get(), wantPrivate);
    if (!key->pkey) {
        *error = std::string(wantPrivate ? "it holds no private key" : "it holds no key") + " (" +
                 openssl_error("none found") + ")";
        return false;
    }
    ERR_clear_error();
    key->name = name;
    return classify(key->pkey.get(), &key->algorithm, error) && key_id(key->pkey.get(), &key->id, error);
}

namespace {

// A signing or verifying context over `key`: no digest for Ed25519 (it hashes the message itself),
// SHA-256 otherwise, and PSS padding for RSA. An RSA-PSS key keeps the parameters it was made with.
bool init_context(EVP_MD_CTX* ctx, const SigningKey& key, bool signing) {
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    const char* digest = key.algorithm == SigAlgorithm::ed25519 ? nullptr : "SHA256";
    const int ok = signing ? EVP_DigestSignInit_ex(ctx, &pctx, digest, nullptr, nullptr, key.pkey.get(), nullptr)
                           : EVP_DigestVerifyInit_ex(ctx, &pctx, digest, nullptr, nullptr, key.pkey.get(), nullptr);
    if (ok != 1) return false;
    if (key.algorithm != SigAlgorithm::rsa_pss || EVP_PKEY_is_a(key.pkey.get(), "RSA-PSS")) return true;
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, signing ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) == 1;
}

}  // namespace

bool sign_message(const SigningKey& key, std::string_view message, std::string* signature, std::string* error) {
    const EvpMdCtx ctx(EVP_MD_CTX_new());
    const int most = EVP_PKEY_get_size(key.pkey.get());
    size_t length = most > 0 ? static_cast<size_t>(most) : 0;
    signature->assign(length, '\0');
    if (!ctx || length == 0 || !init_context(ctx.get(), key, true) ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        *error = openssl_error();
        return false;
    }
    signature->resize(length);
    return true;
}

bool verify_message(const SigningKey& key, std::string_view message, std::string_view signature) {
    const EvpMdCtx ctx(EVP_MD_CTX_new());
    const bool valid =
        ctx && init_context(ctx.get(), key, false) &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

namespace {

bool pem_of(EVP_PKEY* pkey, bool privatePart, std::string* pem) {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return false;
    const int written = privatePart ? PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(bio.get(), pkey);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (written != 1 || length <= 0) return false;
    pem->assign(data, static_cast<size_t>(length));
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    return true;
}

}  // namespace

bool generate_key(SigAlgorithm algorithm, SigningKey* key, std::string* privatePem, std::string* publicPem,
                  std::string* error) {
    switch (algorithm) {
        case SigAlgorithm::ed25519: key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); break;
        case SigAlgorithm::ecdsa_p256: key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); break;
        case SigAlgorithm::rsa_pss: key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072})); break;
    }
    if (!key->pkey) {
        *error = openssl_error();
        return false;
    }
    key->algorithm = algorithm;
    if (!pem_of(key->pkey.get(), true, privatePem) || !pem_of(key->pkey.get(), false, publicPem)) {
        *error = "cannot write it as PEM (" + openssl_error() + ")";
        return false;
    }
    return key_id(key->pkey.get(), &key->id, error);
}
