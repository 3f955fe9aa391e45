// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Trusted keys as given (PEM, DER SubjectPublicKeyInfo, raw Ed25519) read into what the backends
// take, and the keys no signature check should trust refused here, the same for every backend:
// private keys, RSA keys too short or with a weak exponent, Ed25519 keys of small order. Also the
// strict form of ECDSA signatures, so that both backends accept the same encodings.
#include <string.h>

#include "fwverify/fwverify_internal.h"

namespace fwv {

namespace {

// One DER element: its tag and contents.
struct Der {
    unsigned char tag = 0;
    const unsigned char* p = nullptr;
    size_t n = 0;
};

// The element at *at, *at moved past it; false when it does not fit in [*at, end).
bool der_next(const unsigned char** at, const unsigned char* end, Der* e) {
    const unsigned char* p = *at;
    if (end - p < 2) return false;
    e->tag = *p++;
    size_t n = *p++;
    if (n & 0x80) {
        const size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - p) < bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = n << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    e->p = p;
    e->n = n;
    *at = p + n;
    return true;
}

bool der_is(const Der& e, const unsigned char* bytes, size_t n) { return e.n == n && memcmp(e.p, bytes, n) == 0; }

const unsigned char kOidEd25519[] = {0x2b, 0x65, 0x70};
const unsigned char kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const unsigned char kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const unsigned char kOidRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
const unsigned char kEd25519Prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The encodings of the eight points of small order (the identity, the point of order 2, the two
// of order 4, the four of order 8): y = 1, -1, 0 and the two order-8 values, and the non-canonical
// y + p where that fits in 255 bits. Compared without the sign bit, which covers both signs of x.
const unsigned char kSmallOrder[][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool small_order(const unsigned char* key) {
    for (const auto& point : kSmallOrder) {
        if (memcmp(point, key, 31) == 0 && (key[31] & 0x7f) == point[31]) return true;
    }
    return false;
}

// A positive DER INTEGER without its leading zero.
bool positive_integer(const Der& e, const unsigned char** p, size_t* n) {
    if (e.tag != 0x02 || e.n == 0 || (e.p[0] & 0x80)) return false;
    *p = e.p;
    *n = e.n;
    while (*n > 0 && **p == 0) {
        ++*p;
        --*n;
    }
    return *n > 0;
}

const char* rsa_parts(const Der& bits, KeyParts* parts) {
    const unsigned char* at = bits.p;
    Der seq, n, e;
    if (!der_next(&at, bits.p + bits.n, &seq) || seq.tag != 0x30 || at != bits.p + bits.n) {
        return "its RSA public key is not DER";
    }
    at = seq.p;
    if (!der_next(&at, seq.p + seq.n, &n) || !der_next(&at, seq.p + seq.n, &e) || at != seq.p + seq.n ||
        !positive_integer(n, &parts->modulus, &parts->modulusSize) ||
        !positive_integer(e, &parts->exponent, &parts->exponentSize)) {
        return "its RSA public key is not DER";
    }
    unsigned top = parts->modulus[0], topBits = 0;
    while (top) ++topBits, top >>= 1;
    const size_t modulusBits = (parts->modulusSize - 1) * 8 + topBits;
    if (modulusBits < 2048) return "an RSA key of fewer than 2048 bits";
    if (modulusBits > 16384) return "an RSA key of more than 16384 bits";
    const unsigned char* x = parts->exponent;
    const size_t xn = parts->exponentSize;
    const bool small = xn < 3 || (xn == 3 && (uint32_t{x[0]} << 16 | uint32_t{x[1]} << 8 | x[2]) < 65537);
    if (small || (x[xn - 1] & 1) == 0) return "an RSA key whose public exponent is even or below 65537";
    parts->kind = kRsa;
    return nullptr;
}

// The SubjectPublicKeyInfo in [der, der + size) into its parts.
const char* spki_parts(const unsigned char* der, size_t size, KeyParts* parts) {
    const unsigned char* at = der;
    Der outer, algorithm, bits, oid, params;
    if (!der_next(&at, der + size, &outer) || outer.tag != 0x30 || at != der + size) {
        return "not a public key (PEM, DER SubjectPublicKeyInfo or a raw Ed25519 key)";
    }
    at = outer.p;
    const unsigned char* end = outer.p + outer.n;
    if (!der_next(&at, end, &algorithm)) return "not a public key (PEM, DER SubjectPublicKeyInfo or a raw Ed25519 key)";
    if (algorithm.tag == 0x02) return "it holds a private key (give the public key)";
    if (algorithm.tag != 0x30 || !der_next(&at, end, &bits) || bits.tag != 0x03 || at != end || bits.n < 1 ||
        bits.p[0] != 0) {
        return "not a public key (PEM, DER SubjectPublicKeyInfo or a raw Ed25519 key)";
    }
    const Der key{0x03, bits.p + 1, bits.n - 1};
    at = algorithm.p;
    const unsigned char* algorithmEnd = algorithm.p + algorithm.n;
    if (!der_next(&at, algorithmEnd, &oid) || oid.tag != 0x06) return "its algorithm identifier is not DER";
    const bool hasParams = at != algorithmEnd;
    if (hasParams && (!der_next(&at, algorithmEnd, &params) || at != algorithmEnd)) {
        return "its algorithm identifier is not DER";
    }
    parts->der = der;
    parts->derSize = size;
    if (der_is(oid, kOidEd25519, sizeof kOidEd25519)) {
        if (hasParams || key.n != 32) return "its Ed25519 key is not 32 bytes";
        if (small_order(key.p)) return "an Ed25519 key of small order";
        parts->kind = kEd25519;
        parts->publicKey = key.p;
        parts->publicKeySize = 32;
        return nullptr;
    }
    if (der_is(oid, kOidEcPublicKey, sizeof kOidEcPublicKey)) {
        if (!hasParams || !der_is(params, kOidP256, sizeof kOidP256) || params.tag != 0x06) {
            return "an EC key on a curve other than P-256 (of the curves only P-256 is supported)";
        }
        // Uncompressed points only, in every backend (Mbed TLS 2.28 reads no compressed ones); the
        // single zero byte of the point at infinity is the backend's public-key check to refuse.
        if (!(key.n == 65 && key.p[0] == 0x04) && !(key.n == 1 && key.p[0] == 0)) {
            return "its EC point is not in uncompressed form";
        }
        parts->kind = kP256;
        parts->publicKey = key.p;
        parts->publicKeySize = key.n;
        return nullptr;
    }
    if (der_is(oid, kOidRsa, sizeof kOidRsa) || der_is(oid, kOidRsaPss, sizeof kOidRsaPss)) {
        parts->rsaPssOid = der_is(oid, kOidRsaPss, sizeof kOidRsaPss);
        const bool nullParams = hasParams && params.tag == 0x05 && params.n == 0;
        if (parts->rsaPssOid ? hasParams : hasParams && !nullParams) {
            return "an RSA key with parameters (give a key without them)";
        }
        return rsa_parts(key, parts);
    }
    return "a key of another algorithm (the algorithms are Ed25519, ECDSA P-256 and RSA-PSS)";
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 between [p, end), white space ignored, into out; false when it is not base64 or too long.
bool base64_decode(const unsigned char* p, const unsigned char* end, unsigned char* out, size_t capacity,
                   size_t* size) {
    uint32_t bits = 0;
    int have = 0, padding = 0;
    size_t n = 0;
    for (; p < end; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') continue;
        if (*p == '=') {
            ++padding;
            continue;
        }
        const int v = base64_value(*p);
        if (v < 0 || padding) return false;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if ((have += 6) >= 8) {
            have -= 8;
            if (n == capacity) return false;
            out[n++] = static_cast<unsigned char>(bits >> have);
        }
    }
    *size = n;
    return padding <= 2 && have < 6;
}

const unsigned char* find(const unsigned char* p, const unsigned char* end, const char* text) {
    const size_t n = strlen(text);
    for (; static_cast<size_t>(end - p) >= n; ++p) {
        if (memcmp(p, text, n) == 0) return p;
    }
    return nullptr;
}

const char* pem_parts(const unsigned char* key, size_t size, unsigned char* der, size_t capacity, KeyParts* parts) {
    const unsigned char* end = key + size;
    const unsigned char* begin = find(key, end, "-----BEGIN ");
    const unsigned char* label = begin ? begin + 11 : nullptr;
    const unsigned char* labelEnd = label ? find(label, end, "-----") : nullptr;
    if (!labelEnd) return "not a public key (PEM, DER SubjectPublicKeyInfo or a raw Ed25519 key)";
    const size_t labelSize = static_cast<size_t>(labelEnd - label);
    if (find(label, labelEnd, "PRIVATE KEY")) return "it holds a private key (give the public key)";
    if (labelSize != 10 || memcmp(label, "PUBLIC KEY", 10) != 0) {
        return "a PEM block that is not a PUBLIC KEY (give a SubjectPublicKeyInfo)";
    }
    const unsigned char* body = labelEnd + 5;
    const unsigned char* close = find(body, end, "-----END PUBLIC KEY-----");
    size_t n = 0;
    if (!close || !base64_decode(body, close, der, capacity, &n)) return "its PEM block is not base64";
    return spki_parts(der, n, parts);
}

}  // namespace

const char* parse_public_key(const unsigned char* key, size_t size, unsigned char* der, size_t capacity,
                             KeyParts* parts) {
    if (size == 32) {
        // Raw Ed25519: no PEM or SubjectPublicKeyInfo is 32 bytes long.
        memcpy(der, kEd25519Prefix, sizeof kEd25519Prefix);
        memcpy(der + sizeof kEd25519Prefix, key, 32);
        return spki_parts(der, sizeof kEd25519Prefix + 32, parts);
    }
    if (find(key, key + size, "-----BEGIN ")) return pem_parts(key, size, der, capacity, parts);
    if (size > capacity) return "longer than any key this verifier takes";
    memcpy(der, key, size);
    return spki_parts(der, size, parts);
}

bool ecdsa_signature_strict(const unsigned char* sig, size_t size) {
    if (size < 8 || sig[0] != 0x30 || sig[1] != size - 2) return false;
    size_t at = 2;
    for (int i = 0; i < 2; ++i) {
        if (at + 2 > size || sig[at] != 0x02) return false;
        const size_t n = sig[at + 1];
        const unsigned char* v = sig + at + 2;
        if (n == 0 || n > 33 || at + 2 + n > size || (v[0] & 0x80)) return false;
        if (v[0] == 0 && (n == 1 || !(v[1] & 0x80))) return false;  // zero, or not minimal
        if (n == 33 && v[0] != 0) return false;
        at += 2 + n;
    }
    return at == size;
}

}  // namespace fwv
