// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The verifier's calls before the stream: the context, the trusted keys, the policy, the signature
// file, and the check of its signatures and attributes that decides, before any image byte, whether
// the image may stream at all.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "fwverify/fwverify_internal.h"

static_assert(sizeof(fwv::Context) <= sizeof(fwverify_ctx), "the context fits the caller's");
static_assert(alignof(fwv::Context) <= alignof(fwverify_ctx), "the caller's context is aligned for ours");

namespace fwv {

Context* context_of(fwverify_ctx* ctx) {
    Context* c = reinterpret_cast<Context*>(ctx);
    return c && c->magic == kContextMagic ? c : nullptr;
}

const Context* context_of(const fwverify_ctx* ctx) {
    const Context* c = reinterpret_cast<const Context*>(ctx);
    return c && c->magic == kContextMagic ? c : nullptr;
}

int fail(Context* c, int status, const char* format, ...) {
    if (c->status != 0) return c->status;
    va_list args;
    va_start(args, format);
    vsnprintf(c->reason, sizeof c->reason, format, args);
    va_end(args);
    c->status = status;
    const bool streaming = c->stage == Stage::streaming || c->stage == Stage::done;
    c->stage = Stage::failed;
    if (streaming && c->sink.discard) c->sink.discard(c->user, status, c->reason);
    return status;
}

namespace {

// The context for a call in stage `want`; nullptr (and the failure recorded) otherwise.
Context* in_stage(fwverify_ctx* ctx, Stage want, const char* call) {
    Context* c = context_of(ctx);
    if (!c || c->status != 0) return c;
    if (c->stage != want) {
        fail(c, FWVERIFY_MISUSE, "%s called out of order", call);
    }
    return c;
}

int status_of(Context* c) { return c ? c->status : FWVERIFY_MISUSE; }

bool sha256_of(Context* c, const void* data, size_t size, unsigned char digest[32]) {
    return sha256_start(&c->sha) && sha256_update(&c->sha, static_cast<const unsigned char*>(data), size) &&
           sha256_finish(&c->sha, digest);
}

void hex_of(const unsigned char* bytes, size_t n, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

}  // namespace

}  // namespace fwv

using namespace fwv;

extern "C" {

int fwverify_init(fwverify_ctx* ctx) {
    if (!ctx) return FWVERIFY_MISUSE;
    memset(ctx, 0, sizeof *ctx);
    Context* c = reinterpret_cast<Context*>(ctx);
    c->magic = kContextMagic;
    c->threshold = 1;
    c->shaReady = sha256_setup(&c->sha);
    if (!c->shaReady) return fail(c, FWVERIFY_BACKEND_FAILED, "the crypto backend cannot set up SHA-256");
    return 0;
}

void fwverify_release(fwverify_ctx* ctx) {
    Context* c = context_of(ctx);
    if (!c) return;
    for (unsigned i = 0; i < c->keyCount; ++i) key_free(&c->keys[i].handle, c->keys[i].kind);
    if (c->shaReady) sha256_free(&c->sha);
    memset(ctx, 0, sizeof *ctx);
}

int fwverify_add_key(fwverify_ctx* ctx, const void* key, size_t size) {
    Context* c = in_stage(ctx, Stage::setup, "fwverify_add_key");
    if (!c || c->status) return status_of(c);
    if (!key) return fail(c, FWVERIFY_MISUSE, "no key bytes");
    KeyParts parts;
    if (const char* reason =
            parse_public_key(static_cast<const unsigned char*>(key), size, c->scratch, sizeof c->scratch, &parts)) {
        return fail(c, FWVERIFY_BAD_KEY, "%s", reason);
    }
    unsigned char id[32];
    if (!sha256_of(c, parts.der, parts.derSize, id)) return fail(c, FWVERIFY_BACKEND_FAILED, "SHA-256 failed");
    for (unsigned i = 0; i < c->keyCount; ++i) {
        if (memcmp(c->keys[i].id, id, 32) == 0) return 0;  // the same key again counts once
    }
    if (c->keyCount == FWVERIFY_MAX_KEYS) return fail(c, FWVERIFY_MISUSE, "more than %d keys", FWVERIFY_MAX_KEYS);
    Key* k = &c->keys[c->keyCount];
    const char* reason = "unusable";
    switch (key_load(&k->handle, parts, &reason)) {
        case KeyLoad::ok: break;
        case KeyLoad::refused: return fail(c, FWVERIFY_BAD_KEY, "%s", reason);
        case KeyLoad::failed: return fail(c, FWVERIFY_BACKEND_FAILED, "the crypto backend failed (%s)", reason);
    }
    memcpy(k->id, id, 32);
    k->kind = parts.kind;
    ++c->keyCount;
    return 0;
}

int fwverify_set_compatible(fwverify_ctx* ctx, const char* board, size_t size) {
    Context* c = in_stage(ctx, Stage::setup, "fwverify_set_compatible");
    if (!c || c->status) return status_of(c);
    if (!board || size == 0 || size > sizeof c->compatible - 1) {
        return fail(c, FWVERIFY_MISUSE, "a compatible string of 1 to 255 bytes");
    }
    memcpy(c->compatible, board, size);
    c->compatibleSize = size;
    c->hasCompatible = true;
    return 0;
}

int fwverify_set_min_version(fwverify_ctx* ctx, uint64_t floor) {
    Context* c = in_stage(ctx, Stage::setup, "fwverify_set_min_version");
    if (!c || c->status) return status_of(c);
    c->floor = floor;
    c->hasFloor = true;
    return 0;
}

int fwverify_set_threshold(fwverify_ctx* ctx, unsigned threshold) {
    Context* c = in_stage(ctx, Stage::setup, "fwverify_set_threshold");
    if (!c || c->status) return status_of(c);
    if (threshold == 0) return fail(c, FWVERIFY_MISUSE, "a threshold of at least 1");
    c->threshold = threshold;
    return 0;
}

int fwverify_load_signatures(fwverify_ctx* ctx, const void* file, size_t size) {
    Context* c = in_stage(ctx, Stage::setup, "fwverify_load_signatures");
    if (!c || c->status) return status_of(c);
    if (!file && size) return fail(c, FWVERIFY_MISUSE, "no signature file bytes");
    c->file = {static_cast<const char*>(file), size};
    c->stage = Stage::loaded;
    return load_signature_file(c);
}

size_t fwverify_entry_memory(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    if (!c || c->stage != Stage::loaded) return 0;
    return static_cast<size_t>(c->entryCount) * sizeof(Slot);
}

}  // extern "C"

namespace fwv {

int verify_signature(const Key& key, KeyKind named, const unsigned char* message, size_t messageSize,
                     const unsigned char digest[32], const unsigned char* signature, size_t signatureSize) {
    // ECDSA signatures in strict DER only, so that every backend takes the same encodings.
    if (named != key.kind || (key.kind == kP256 && !ecdsa_signature_strict(signature, signatureSize))) return 0;
    return signature_valid(&key.handle, key.kind, message, messageSize, digest, signature, signatureSize);
}

namespace {

const Key* trusted_key(const Context* c, Text idHex) {
    char hex[65];
    for (unsigned i = 0; i < c->keyCount; ++i) {
        hex_of(c->keys[i].id, 32, hex);
        if (memcmp(hex, idHex.p, 64) == 0) return &c->keys[i];
    }
    return nullptr;
}

KeyKind kind_named(Text line) {
    if (starts_with(line, "signature ed25519 ")) return kEd25519;
    if (starts_with(line, "signature ecdsa-p256-sha256 ")) return kP256;
    return kRsa;
}

// Each signature by a trusted key checked; a signature by another key does not count.
int check_signatures(Context* c) {
    unsigned char digest[32];
    if (!sha256_of(c, c->manifest.p, c->manifest.n, digest)) return fail(c, FWVERIFY_BACKEND_FAILED, "SHA-256 failed");
    Text rest = c->signatures, line;
    unsigned lines = 0, invalid = 0;
    while (next_line(&rest, &line)) {
        ++lines;
        const char* key = static_cast<const char*>(memchr(line.p + 10, ' ', line.n - 10)) + 5;
        const Key* k = trusted_key(c, {key, 64});
        if (!k) continue;
        const Text hex{key + 65, static_cast<size_t>(line.p + line.n - (key + 65))};
        size_t size = 0;
        hex_decode(hex, c->scratch, sizeof c->scratch, &size);
        const int valid = verify_signature(*k, kind_named(line), reinterpret_cast<const unsigned char*>(c->manifest.p),
                                           c->manifest.n, digest, c->scratch, size);
        if (valid < 0) return fail(c, FWVERIFY_BACKEND_FAILED, "the crypto backend failed on signature %u", lines);
        if (valid) {
            ++c->validSignatures;
        } else {
            ++invalid;
        }
    }
    if (invalid) {
        return fail(c, FWVERIFY_INVALID_SIGNATURE, "%u of %u signatures by trusted keys are not valid", invalid, lines);
    }
    if (lines == 0) return fail(c, FWVERIFY_UNTRUSTED, "the signature file holds no signature");
    if (c->validSignatures == 0) {
        return fail(c, FWVERIFY_UNTRUSTED, "no signature is by a key given (%u of %u by other keys)", lines, lines);
    }
    if (c->validSignatures < c->threshold) {
        return fail(c, FWVERIFY_THRESHOLD, "%u valid signature%s by trusted keys, %u needed", c->validSignatures,
                    c->validSignatures == 1 ? "" : "s", c->threshold);
    }
    return 0;
}

// The attribute called `name`, its value decoded into `out` (capacity 1024); false when absent.
bool attribute_named(const Context* c, const char* name, unsigned char* out, size_t* size) {
    Text rest = c->attributes, line;
    while (next_line(&rest, &line)) {
        const Text body{line.p + 5, line.n - 5};
        const char* eq = static_cast<const char*>(memchr(body.p, '=', body.n));
        if (!text_is({body.p, static_cast<size_t>(eq - body.p)}, name)) continue;
        return hex_decode({eq + 1, static_cast<size_t>(body.p + body.n - eq - 1)}, out, 1024, size);
    }
    return false;
}

int check_policy(Context* c) {
    unsigned char* value = c->scratch;  // 1024 bytes at most
    size_t size = 0;
    if (c->hasCompatible) {
        if (!attribute_named(c, "compatible", value, &size)) {
            return fail(c, FWVERIFY_INCOMPATIBLE, "the image names no compatible board (this one is %.*s)",
                        static_cast<int>(c->compatibleSize), c->compatible);
        }
        if (size != c->compatibleSize || memcmp(value, c->compatible, size) != 0) {
            return fail(c, FWVERIFY_INCOMPATIBLE, "the image is for another board");
        }
    }
    if (c->hasFloor && c->floor > 0) {
        uint64_t version = 0;
        if (!attribute_named(c, "version", value, &size)) {
            return fail(c, FWVERIFY_OLD_VERSION, "the image has no version, and the floor is %llu",
                        static_cast<unsigned long long>(c->floor));
        }
        decimal({reinterpret_cast<const char*>(value), size}, &version);
        if (version < c->floor) {
            return fail(c, FWVERIFY_OLD_VERSION, "the image's version %llu is below the floor %llu",
                        static_cast<unsigned long long>(version), static_cast<unsigned long long>(c->floor));
        }
    }
    return 0;
}

}  // namespace
}  // namespace fwv

extern "C" {

int fwverify_begin(fwverify_ctx* ctx, void* memory, size_t size, const fwverify_sink* sink, void* user) {
    Context* c = in_stage(ctx, Stage::loaded, "fwverify_begin");
    if (!c || c->status) return status_of(c);
    if (c->keyCount == 0) return fail(c, FWVERIFY_NO_KEY, "no trusted key given: name at least one public key");
    if (size < c->entryCount * sizeof(Slot) || (c->entryCount && !memory) ||
        reinterpret_cast<uintptr_t>(memory) % alignof(Slot) != 0) {
        return fail(c, FWVERIFY_MISUSE, "the entry memory is smaller than fwverify_entry_memory says, or unaligned");
    }
    c->slots = static_cast<Slot*>(memory);
    if (sink) c->sink = *sink;
    c->user = user;
    // Nothing of the manifest is read before a trusted key's signature over it checks.
    if (const int status = check_signatures(c)) return status;
    if (const int status = read_signed_manifest(c)) return status;
    if (const int status = check_policy(c)) return status;
    if (const int status = check_layout(c)) return status;
    c->stage = Stage::streaming;
    c->region = Region::none;
    return 0;
}

int fwverify_status(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    return c ? c->status : FWVERIFY_MISUSE;
}

const char* fwverify_reason(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    return c ? c->reason : "the context is not initialised";
}

uint64_t fwverify_image_size(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    return c ? c->imageSize : 0;
}

unsigned fwverify_valid_signatures(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    return c ? c->validSignatures : 0;
}

size_t fwverify_attribute_count(const fwverify_ctx* ctx) {
    const Context* c = context_of(ctx);
    return c ? c->attributeCount : 0;
}

int fwverify_attribute(const fwverify_ctx* ctx, size_t index, const char** name, size_t* nameSize, const char** hex,
                       size_t* hexSize) {
    const Context* c = context_of(ctx);
    if (!c || index >= c->attributeCount) return FWVERIFY_MISUSE;
    Text rest = c->attributes, line;
    for (size_t i = 0; i <= index; ++i) next_line(&rest, &line);
    const char* eq = static_cast<const char*>(memchr(line.p, '=', line.n));
    *name = line.p + 5;
    *nameSize = static_cast<size_t>(eq - *name);
    *hex = eq + 1;
    *hexSize = static_cast<size_t>(line.p + line.n - *hex);
    return 0;
}

int fwverify_declared_image(const void* head, size_t size, uint64_t* imageSize, uint64_t* entries) {
    if ((!head && size) || !imageSize || !entries) return FWVERIFY_MISUSE;
    return declared_image({static_cast<const char*>(head), size}, imageSize, entries);
}

const char* fwverify_backend(void) { return backend_name(); }

}  // extern "C"
