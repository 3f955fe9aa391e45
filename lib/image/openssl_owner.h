// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// OpenSSL objects held by unique_ptr with OpenSSL's own free functions, and the text of the error
// OpenSSL queued last: every use of libcrypto in fwpack goes through these owners.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/store.h>

#include <memory>
#include <string>

template <auto Free>
struct OsslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using EvpMd = std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using StoreCtx = std::unique_ptr<OSSL_STORE_CTX, OsslFree<OSSL_STORE_close>>;
using StoreInfo = std::unique_ptr<OSSL_STORE_INFO, OsslFree<OSSL_STORE_INFO_free>>;

// Memory OpenSSL allocated for the caller (OPENSSL_free is a macro, so a function of our own).
inline void ossl_free_bytes(unsigned char* p) { OPENSSL_free(p); }
using OsslBytes = std::unique_ptr<unsigned char, OsslFree<ossl_free_bytes>>;
inline void ossl_free_text(char* p) { OPENSSL_free(p); }

// The reason of the last error OpenSSL queued on this thread, and the queue emptied; `fallback`
// when nothing was queued.
inline std::string openssl_error(const char* fallback = "unknown error") {
    unsigned long last = 0;
    for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
    if (last == 0) return fallback;
    const char* reason = ERR_reason_error_string(last);
    if (reason) return reason;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}
