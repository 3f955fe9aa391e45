// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Inside the verifier: the context behind the caller's opaque one, the manifest's lines, the keys
// and the interface of the crypto backends (fwverify_openssl.cpp, fwverify_mbedtls.cpp). The core
// is built as C++ without exceptions, RTTI or the standard library's containers: no allocation, no
// global state, so that it builds for a device alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwverify/fwverify.h"

namespace fwv {

// ---------------------------------------------------------------------------------------------
// The crypto backend.

enum KeyKind : uint8_t { kNoKind = 0, kEd25519, kP256, kRsa };

// The backend's hash state, inside the context (a pointer to it, for a backend that allocates).
struct Sha256 {
    alignas(8) unsigned char state[256];
};
// The backend's key object.
struct KeyHandle {
    alignas(8) unsigned char state[32];
};

// What the core found in a SubjectPublicKeyInfo, for the backend to build its key from.
struct KeyParts {
    KeyKind kind = kNoKind;
    const unsigned char* der = nullptr;  // the whole SubjectPublicKeyInfo
    size_t derSize = 0;
    const unsigned char* publicKey = nullptr;  // Ed25519: 32 bytes; P-256: the point as encoded
    size_t publicKeySize = 0;
    const unsigned char* modulus = nullptr;  // RSA: big-endian, without leading zeros
    size_t modulusSize = 0;
    const unsigned char* exponent = nullptr;
    size_t exponentSize = 0;
    bool rsaPssOid = false;  // RSA under the RSASSA-PSS algorithm identifier
};

bool sha256_setup(Sha256* sha);  // once per context; false when out of memory
void sha256_free(Sha256* sha);
bool sha256_start(Sha256* sha);
bool sha256_update(Sha256* sha, const unsigned char* data, size_t size);
bool sha256_finish(Sha256* sha, unsigned char digest[32]);

enum class KeyLoad { ok, refused, failed };  // failed: the backend itself (out of memory)
// Builds the backend's key; refused with the reason (a static text) when the backend lacks the
// algorithm or finds the key unusable (an EC point not on the curve, the point at infinity).
KeyLoad key_load(KeyHandle* handle, const KeyParts& parts, const char** reason);
void key_free(KeyHandle* handle, KeyKind kind);
// 1 valid, 0 not valid, -1 the backend failed. Ed25519 signs `message`; ECDSA P-256 and RSA-PSS
// (MGF1 with SHA-256, any salt length) sign its SHA-256 `digest`.
int signature_valid(const KeyHandle* handle, KeyKind kind, const unsigned char* message, size_t messageSize,
                    const unsigned char digest[32], const unsigned char* signature, size_t signatureSize);
const char* backend_name();

// ---------------------------------------------------------------------------------------------
// Text of the signature file and its manifest.

struct Text {
    const char* p = nullptr;
    size_t n = 0;
};

// The next line of `*rest` (without its line end), `*rest` moved past it; false when no line end
// follows.
bool next_line(Text* rest, Text* line);
bool text_is(Text t, const char* literal);
bool starts_with(Text t, const char* literal);
// Lowercase hexadecimal digit pairs into bytes; false for anything else or more than `capacity`.
bool hex_decode(Text hex, unsigned char* out, size_t capacity, size_t* size);
// An unsigned decimal as fwpack writes one: digits, no sign, no leading zero but "0", fits 64 bits.
bool decimal(Text t, uint64_t* value);

// One entry record of the manifest:
//   entry I id=N main=HEX sub=HEX bytes=A+B sparse=yes|no shares=-|N digest-record=yes|no sha256=H
struct EntryRecord {
    uint64_t id = 0, offset = 0, size = 0;
    Text mainHex, subHex, sha256Hex;
    bool sparse = false, digest = false;
    int64_t shares = -1;
};
bool parse_entry_line(Text line, uint64_t index, EntryRecord* r);
// "gap A+B sha256=H"
bool parse_gap_line(Text line, uint64_t* offset, uint64_t* size, Text* sha256Hex);

// ---------------------------------------------------------------------------------------------
// Keys.

// Classifies a key given as PEM, DER or raw Ed25519 bytes into its SubjectPublicKeyInfo (decoded
// into `der`, capacity `derCapacity`) and parts. nullptr, or the reason it is refused.
const char* parse_public_key(const unsigned char* key, size_t size, unsigned char* der, size_t derCapacity,
                             KeyParts* parts);
// Whether a DER ECDSA signature is strict DER: SEQUENCE of two minimal positive INTEGERs of at most
// 32 bytes each, nothing after it.
bool ecdsa_signature_strict(const unsigned char* sig, size_t size);

// ---------------------------------------------------------------------------------------------
// The context.

struct Key {
    unsigned char id[32];  // SHA-256 of the SubjectPublicKeyInfo
    KeyHandle handle;
    KeyKind kind;
};

// One table entry in the caller's entry memory: where its data lies and where its record is.
struct Slot {
    uint64_t offset, size;
    uint32_t entry;
    uint32_t line;  // offset of its record in the manifest
};
static_assert(sizeof(Slot) == 24, "the entry memory is 24 bytes an entry");

enum class Stage : uint8_t { setup, loaded, streaming, done, failed };
enum class Region : uint8_t { none, header, table, item, gap, end };

constexpr uint32_t kContextMagic = 0x66777631u;
constexpr size_t kMaxSignatureLines = 256;
constexpr size_t kMaxAttributes = 64;  // attribute lines in one manifest, as fwpack signs at most
constexpr size_t kScratch = 2304;      // a SubjectPublicKeyInfo of RSA-16384, or one signature

struct Context {
    uint32_t magic;
    int status;
    Stage stage;
    bool shaReady;
    char reason[200];
    Sha256 sha;

    Key keys[FWVERIFY_MAX_KEYS];
    unsigned keyCount;
    unsigned threshold;
    bool hasFloor, hasCompatible;
    uint64_t floor;
    size_t compatibleSize;
    char compatible[256];

    // The signature file (the caller's bytes).
    Text file, manifest, signatures;  // the manifest, and the signature lines after it
    Text attributes;                  // the attribute lines
    size_t attributeCount;
    Text records;         // the manifest from its image line on
    uint64_t entryCount;  // as its table line says (bounded by the manifest's length)
    unsigned validSignatures;

    // What the manifest says.
    uint64_t imageSize;
    uint32_t crc;
    unsigned char headerSha[32], tableSha[32];
    Slot* slots;
    Text entryLines;  // from the first entry record to the first gap record
    Text gapLines;    // the gap records

    // The stream.
    fwverify_sink sink;
    void* user;
    uint64_t pos;  // image bytes taken
    Region region;
    uint64_t regionStart, regionEnd;
    uint32_t tableEntry;  // next entry of the table to check
    Text entryCursor;     // its record
    size_t nextSlot;
    Text gapCursor;
    unsigned char expected[32];
    unsigned char buffer[128];  // the header, or the table entry being taken
    size_t bufferFill;
    fwverify_item item;

    unsigned char scratch[kScratch];
};

// Whether `signature`, in the algorithm its line names, is valid under `key`: 1, 0, or -1 when the
// backend failed.
int verify_signature(const Key& key, KeyKind named, const unsigned char* message, size_t messageSize,
                     const unsigned char digest[32], const unsigned char* signature, size_t signatureSize);

// The context behind the caller's, when it was initialised; otherwise nullptr.
Context* context_of(fwverify_ctx* ctx);
const Context* context_of(const fwverify_ctx* ctx);
// Records the first failure (a reason in printf form), tells the sink to discard when the image was
// streaming, and returns the status now in force.
int fail(Context* c, int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The manifest, strictly: its records in the one order and form an image's manifest has, the entry
// records into the slots and the layout checked (every byte of the image in exactly one region,
// data shared only whole). 0, or the failure.
int check_layout(Context* c);
// Checks the signature file's framing (host rules: its first lines, the manifest's length, the
// signature lines) and finds its parts; nothing of the manifest is read but the entry count, for
// the entry memory. 0, or the failure.
int load_signature_file(Context* c);
// What the signature file whose first bytes are `head` declares of its image (fwverify_declared_image).
int declared_image(Text head, uint64_t* imageSize, uint64_t* entries);
// The signed manifest, once a trusted key's signature over it checked: its first line, its
// attribute lines and its records as fwpack reads them. 0, or the failure (malformed: 23).
int read_signed_manifest(Context* c);

}  // namespace fwv
