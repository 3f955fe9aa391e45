// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Keys for signing: loading through OpenSSL's store, the algorithm checks, signing, verifying and
// making key pairs, all through EVP.
#include "fwpack/signing_keys.h"
#include "base/small_file.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "image/manifest.h"
#include "image/signing_file.h"

namespace {

constexpr size_t kKeyFileMax = size_t{1} << 20;
constexpr int kRsaMinBits = 2048;
constexpr int kRsaMaxBits = 16384;  // the longest signature a signature file holds, and the device verifier's most
constexpr int kPssSaltLength = 32;

// A signing or verifying context over `key`: no digest for Ed25519 (it hashes the message itself),
// SHA-256 otherwise, and for RSA PSS padding with MGF1-SHA-256, signing with a 32-byte salt and
// verifying any. An RSA-PSS key restricted to other parameters fails here.
bool init_context(EVP_MD_CTX* ctx, EVP_PKEY* pkey, SigAlgorithm algorithm, bool signing) {
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    const char* digest = algorithm == SigAlgorithm::ed25519 ? nullptr : "SHA256";
    const int ok = signing ? EVP_DigestSignInit_ex(ctx, &pctx, digest, nullptr, nullptr, pkey, nullptr)
                           : EVP_DigestVerifyInit_ex(ctx, &pctx, digest, nullptr, nullptr, pkey, nullptr);
    if (ok != 1) return false;
    if (algorithm != SigAlgorithm::rsa_pss) return true;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1) {
        return false;
    }
    if (signing) return EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLength) == 1;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1) return true;
    // A key restricted to a salt length takes no other: it verifies with its own. A provider that
    // cannot find the salt's length itself (a PKCS#11 token's) verifies the length we sign with.
    ERR_clear_error();
    return EVP_PKEY_is_a(pkey, "RSA-PSS") || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLength) == 1;
}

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
        if (bits >= kRsaMinBits && bits <= kRsaMaxBits) {
            *algorithm = SigAlgorithm::rsa_pss;
            return true;
        }
        if (bits < kRsaMinBits) {
            std::snprintf(text, sizeof text, "an RSA key of %d bits (at least %d are needed)", bits, kRsaMinBits);
        } else {
            std::snprintf(text, sizeof text, "an RSA key of %d bits (at most %d are taken)", bits, kRsaMaxBits);
        }
        *error = text;
        return false;
    }
    const char* type = EVP_PKEY_get0_type_name(pkey);
    std::snprintf(text, sizeof text, "a key of type %s (the algorithms are Ed25519, ECDSA P-256 and RSA-PSS)",
                  type ? type : "(unknown)");
    *error = text;
    return false;
}

// The Ed25519 points of small order (the identity, the point of order 2, both of order 4 and the
// four of order 8), in every encoding that decodes to one of them, the sign bit (the top bit of the
// last byte) left out: y = 0, 1, p - 1, the two y of the points of order 8, and y = p and p + 1
// (0 and 1 again, not reduced). A signature under such a key can be made without its private key.
constexpr std::string_view kSmallOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

bool small_order_point(const uint8_t point[32]) {
    std::string bytes(reinterpret_cast<const char*>(point), 32);
    bytes[31] = static_cast<char>(point[31] & 0x7f);
    const std::string hex = hex_text(bytes);
    return std::find(std::begin(kSmallOrderPoints), std::end(kSmallOrderPoints), hex) != std::end(kSmallOrderPoints);
}

// Why the key cannot be trusted to mean that only its holder signed, or empty when it can.
std::string degenerate(EVP_PKEY* pkey, SigAlgorithm algorithm) {
    if (algorithm == SigAlgorithm::rsa_pss) {
        BIGNUM* e = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, "e", &e) != 1) return "its public exponent cannot be read";
        const std::unique_ptr<BIGNUM, OsslFree<BN_free>> owned(e);
        if (!BN_is_odd(e) || BN_num_bits(e) < 17) {
            const std::unique_ptr<char, OsslFree<ossl_free_text>> digits(BN_bn2dec(e));
            return std::string("an RSA key with the public exponent ") + (digits ? digits.get() : "?") +
                   " (it must be odd and at least 65537)";
        }
    }
    if (algorithm == SigAlgorithm::ed25519) {
        uint8_t point[32];
        size_t length = sizeof point;
        if (EVP_PKEY_get_raw_public_key(pkey, point, &length) != 1 || length != sizeof point) {
            return "its public key cannot be read";
        }
        if (small_order_point(point)) return "an Ed25519 public key that is a point of small order";
    }
    const EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        return "its public key fails OpenSSL's check (" + openssl_error() + ")";
    }
    ERR_clear_error();
    return "";
}

// Why the public key, as it is written (its key id is the SHA-256 of just these bytes), is in a
// form no checker takes, or empty when it is not: an EC point not in uncompressed form, an RSA-PSS
// key with parameters. The device verifier reads neither, so a signature file under such a key
// could be checked on the build host alone.
std::string unsupported_form(EVP_PKEY* pkey, SigAlgorithm algorithm) {
    X509_PUBKEY* raw = nullptr;
    if (X509_PUBKEY_set(&raw, pkey) != 1) return "cannot encode its public key (" + openssl_error() + ")";
    const std::unique_ptr<X509_PUBKEY, OsslFree<X509_PUBKEY_free>> encoded(raw);
    const unsigned char* point = nullptr;
    int length = 0;
    X509_ALGOR* identifier = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, &point, &length, &identifier, encoded.get()) != 1) {
        return "cannot encode its public key (" + openssl_error() + ")";
    }
    if (algorithm == SigAlgorithm::ecdsa_p256 && (length < 1 || point[0] != 0x04)) {
        return "an EC key whose point is not in uncompressed form (openssl ec -conv_form uncompressed writes it so)";
    }
    int parameters = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &parameters, nullptr, identifier);
    if (EVP_PKEY_is_a(pkey, "RSA-PSS") && parameters != V_ASN1_UNDEF) {
        return "an RSA-PSS key with parameters (make it without -pkeyopt rsa_pss_keygen_...)";
    }
    return "";
}

// Whether OpenSSL takes the key with the parameters we sign and verify with.
bool usable(EVP_PKEY* pkey, SigAlgorithm algorithm, KeyUse use, std::string* error) {
    const EvpMdCtx ctx(EVP_MD_CTX_new());
    if (ctx && init_context(ctx.get(), pkey, algorithm, use == KeyUse::sign)) return true;
    *error = "OpenSSL cannot use it (" + openssl_error() + ")";
    ERR_clear_error();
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

// The first key in what the store context yields. `isPrivate` says which kind it was.
EvpPkey take_key(OSSL_STORE_CTX* store, KeyUse use, bool* isPrivate) {
    // A loader that keeps failing without reaching its end stops after a few tries.
    for (int tries = 0; tries < 64 && !OSSL_STORE_eof(store); ++tries) {
        const StoreInfo info(OSSL_STORE_load(store));
        if (!info) continue;
        const int type = OSSL_STORE_INFO_get_type(info.get());
        *isPrivate = type == OSSL_STORE_INFO_PKEY;
        if (*isPrivate) return EvpPkey(OSSL_STORE_INFO_get1_PKEY(info.get()));
        if (use == KeyUse::trust && type == OSSL_STORE_INFO_PUBKEY) {
            return EvpPkey(OSSL_STORE_INFO_get1_PUBKEY(info.get()));
        }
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

// The path a "file:" URI names, as OpenSSL's file loader reads it ("file:/k.pem",
// "file:///k.pem", "file://localhost/k.pem"); nullopt for any other name.
std::optional<std::string> file_uri_path(const std::string& name) {
    if (name.size() < 5 || strncasecmp(name.c_str(), "file:", 5) != 0) return std::nullopt;
    const std::string rest = name.substr(5);
    if (rest.compare(0, 2, "//") != 0) return rest;
    if (rest.compare(0, 3, "///") == 0) return rest.substr(2);
    if (strncasecmp(rest.c_str(), "//localhost/", 12) == 0) return rest.substr(11);
    return std::nullopt;  // another host: the store refuses it
}

// Asking for a passphrase or a PIN: on the terminal when there is one. Without one, OpenSSL's own
// prompt would read standard input (a pipe, a script's input); this one fails at once and says so.
class KeyPrompt {
public:
    KeyPrompt() {
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            close(tty);
            return;
        }
        none_.reset(UI_create_method("fwpack: no terminal"));
        if (none_) {
            UI_method_set_reader(none_.get(), [](UI* ui, UI_STRING*) {
                if (bool* asked = static_cast<bool*>(UI_get0_user_data(ui))) *asked = true;
                return 0;
            });
        }
    }
    const UI_METHOD* method() const { return none_ ? none_.get() : UI_get_default_method(); }
    void* data() { return none_ ? &asked_ : nullptr; }
    // Whether a passphrase was wanted and there was no terminal to ask on.
    bool asked_without_terminal() const { return asked_; }

private:
    std::unique_ptr<UI_METHOD, OsslFree<UI_destroy_method>> none_;
    bool asked_ = false;
};

// The store context for `name`: a file read here (whole, a regular file only, seen to be one before
// it is opened) and handed to the file loader, or any other name opened by the store itself.
bool open_store(const std::string& name, KeyPrompt& prompt, std::string* bytes, Bio* bio, StoreCtx* store,
                std::string* error) {
    struct stat st;
    const std::optional<std::string> uriPath = file_uri_path(name);
    const bool exists = stat(name.c_str(), &st) == 0;
    if (exists || !has_scheme(name) || uriPath) {
        const std::string path = exists || !uriPath ? name : *uriPath;
        if (stat(path.c_str(), &st) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "not a regular file";
            return false;
        }
        if (read_small_file(path, kKeyFileMax, bytes, error) != SmallRead::ok) return false;
        bio->reset(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
        if (*bio) {
            store->reset(OSSL_STORE_attach(bio->get(), "file", nullptr, nullptr, prompt.method(), prompt.data(),
                                           nullptr, nullptr, nullptr));
        }
    } else {
        store->reset(OSSL_STORE_open_ex(name.c_str(), nullptr, nullptr, prompt.method(), prompt.data(), nullptr,
                                        nullptr, nullptr));
    }
    if (!*store) *error = "cannot open it (" + openssl_error() + ")";
    return static_cast<bool>(*store);
}

}  // namespace

bool load_key(const std::string& name, KeyUse use, SigningKey* key, std::string* error) {
    KeyPrompt prompt;
    std::string bytes;
    Bio bio;
    StoreCtx store;
    if (!open_store(name, prompt, &bytes, &bio, &store, error)) return false;
    if (use == KeyUse::sign) (void)OSSL_STORE_expect(store.get(), OSSL_STORE_INFO_PKEY);
    bool isPrivate = false;
    key->pkey = take_key(store.get(), use, &isPrivate);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key->pkey) {
        *error = prompt.asked_without_terminal()
                     ? "it is encrypted, and there is no terminal to ask for its passphrase on"
                     : std::string(use == KeyUse::sign ? "it holds no private key" : "it holds no key") + " (" +
                           openssl_error("none found") + ")";
        return false;
    }
    ERR_clear_error();
    if (use == KeyUse::trust && isPrivate) {
        *error = "it holds a private key (give the public key)";
        return false;
    }
    key->name = name;
    if (!classify(key->pkey.get(), &key->algorithm, error)) return false;
    *error = degenerate(key->pkey.get(), key->algorithm);
    if (error->empty()) *error = unsupported_form(key->pkey.get(), key->algorithm);
    return error->empty() && usable(key->pkey.get(), key->algorithm, use, error) &&
           key_id(key->pkey.get(), &key->id, error);
}

bool sign_message(const SigningKey& key, std::string_view message, std::string* signature, std::string* error) {
    const EvpMdCtx ctx(EVP_MD_CTX_new());
    const int most = EVP_PKEY_get_size(key.pkey.get());
    size_t length = most > 0 ? static_cast<size_t>(most) : 0;
    signature->assign(length, '\0');
    if (!ctx || length == 0 || !init_context(ctx.get(), key.pkey.get(), key.algorithm, true) ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature->data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        *error = openssl_error();
        return false;
    }
    signature->resize(length);
    return true;
}

bool public_half(const SigningKey& key, SigningKey* half) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.pkey.get(), &der);
    const OsslBytes owned(der);
    const unsigned char* at = der;
    half->pkey.reset(length > 0 ? d2i_PUBKEY(nullptr, &at, length) : nullptr);
    half->algorithm = key.algorithm;
    half->id = key.id;
    half->name = key.name;
    ERR_clear_error();
    return static_cast<bool>(half->pkey);
}

bool verify_message(const SigningKey& key, std::string_view message, std::string_view signature) {
    const EvpMdCtx ctx(EVP_MD_CTX_new());
    const bool valid =
        ctx && init_context(ctx.get(), key.pkey.get(), key.algorithm, false) &&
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
