/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 fwpack tools team */
/* The device-side verifier of signed fwpack images: checks a signature file, its signatures and
 * the update policy, then checks an image pushed to it in file order, in chunks of any size, and
 * hands each item to the caller's sink only as far as it has been checked. C99 and C++.
 *
 * The caller owns everything: the context (a plain struct, on the stack or static), the signature
 * file's bytes (referenced, not copied: they must stay until fwverify_release) and the memory
 * for the entries (fwverify_entry_memory bytes). The library allocates nothing itself, keeps no
 * global state and starts no thread; what the crypto backend allocates for the keys and the hash
 * is freed by fwverify_release.
 *
 *   fwverify_ctx v;
 *   fwverify_init(&v);
 *   fwverify_add_key(&v, pem, pem_len);          one or more trusted keys
 *   fwverify_set_compatible(&v, "board-a", 7);   optional policy
 *   fwverify_load_signatures(&v, sig, sig_len);
 *   fwverify_begin(&v, mem, fwverify_entry_memory(&v), &sink, user);   refusals of the signature
 *                                                file and the policy come here, before any byte
 *   while (read...) fwverify_push(&v, buf, n);   the image, in file order
 *   fwverify_finish(&v);                         0: the image is accepted
 *   fwverify_release(&v);
 *
 * Every call returns 0 or a status below; the first failure sticks (later calls return it again),
 * fwverify_reason gives a short text for it, and the sink's discard is called once. */
#ifndef FWVERIFY_H
#define FWVERIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FWVERIFY_EXPORTS)
#define FWVERIFY_API __attribute__((visibility("default")))
#else
#define FWVERIFY_API
#endif

#define FWVERIFY_VERSION "1.0.0"

/* Statuses: the numbers are the exit statuses of fwverify and of fwpack's signature check. */
enum fwverify_status {
    FWVERIFY_OK = 0,
    FWVERIFY_NO_KEY = 20,             /* no trusted key was given */
    FWVERIFY_BAD_KEY = 21,            /* a key cannot be loaded, is of an unsupported kind, or degenerate */
    FWVERIFY_NO_SIGNATURE_FILE = 22,  /* no signature file (the caller's to report) */
    FWVERIFY_BAD_SIGNATURE_FILE = 23, /* the signature file cannot be read or is malformed */
    FWVERIFY_IMAGE_UNREADABLE = 24,   /* the image cannot be read (the caller's, fwverify_abort) */
    FWVERIFY_INVALID_SIGNATURE = 25,  /* a signature by a trusted key is not valid */
    FWVERIFY_UNTRUSTED = 26,          /* no valid signature by a trusted key */
    FWVERIFY_MISMATCH = 27,           /* the image differs from the signed manifest */
    FWVERIFY_THRESHOLD = 28,          /* too few valid signatures by distinct trusted keys */
    FWVERIFY_INCOMPATIBLE = 29,       /* wrong or missing compatible string */
    FWVERIFY_OLD_VERSION = 30,        /* version below the floor, or missing under a floor >= 1 */
    FWVERIFY_SINK_FAILED = 40,        /* a sink callback returned non-zero */
    FWVERIFY_MISUSE = 41,             /* a call out of order, a bad argument, a full key list */
    FWVERIFY_BACKEND_FAILED = 42      /* the crypto backend failed (out of memory) */
};

/* The context: opaque, owned by the caller, at most FWVERIFY_CONTEXT_SIZE bytes. */
#define FWVERIFY_CONTEXT_SIZE 6144
typedef struct fwverify_ctx {
    union {
        uint64_t u64;
        void* pointer;
        double real;
    } opaque[FWVERIFY_CONTEXT_SIZE / 8];
} fwverify_ctx;

/* Trusted keys a context holds at most (keys given twice count once). */
#define FWVERIFY_MAX_KEYS 16

/* One table entry, as the signed manifest names it. */
typedef struct fwverify_item {
    uint32_t entry;    /* position in the item table */
    uint32_t item_id;  /* the stored itemId */
    uint32_t data_of;  /* the entry whose data this is: itself, or the first entry of the same data */
    int32_t shares;    /* the stored backupItemId of a backup entry, -1 for none */
    uint64_t offset;   /* of its data in the image */
    uint64_t size;     /* data bytes */
    int sparse;        /* marked a sparse image (file type 254) */
    int digest_record; /* main type VERIFY */
    size_t main_len;   /* the types: bytes up to the field's first NUL, NUL-terminated here */
    size_t sub_len;
    char main_type[33];
    char sub_type[33];
    unsigned char sha256[32]; /* of its data, as signed */
} fwverify_item;

/* Where the checked image goes. Any callback may be null. A non-zero return from begin, data,
 * end or shared stops the check with FWVERIFY_SINK_FAILED.
 *   begin    an item's data starts (items come in the order of their data in the image; an empty
 *            item when the stream reaches its offset, once the table has been checked)
 *   data     the next bytes of it (not yet checked: keep them apart until end)
 *   end      all of it arrived and its SHA-256 is the signed one
 *   shared   an entry whose data is that of item->data_of, whose end came just before: nothing
 *            more arrives for it (link or copy what you kept)
 *   discard  the image is refused (status and reason as fwverify_status / fwverify_reason): drop
 *            everything this image gave, items that ended well included. Called once, and only
 *            once fwverify_begin has succeeded.
 * The image is accepted only when fwverify_finish returns 0; switch to it only then. */
typedef struct fwverify_sink {
    int (*begin)(void* user, const fwverify_item* item);
    int (*data)(void* user, const fwverify_item* item, const unsigned char* bytes, size_t size);
    int (*end)(void* user, const fwverify_item* item);
    int (*shared)(void* user, const fwverify_item* item);
    void (*discard)(void* user, int status, const char* reason);
} fwverify_sink;

/* Sets the context up (backend state included). 0, or FWVERIFY_BACKEND_FAILED. */
FWVERIFY_API int fwverify_init(fwverify_ctx* ctx);
/* Frees what the backend holds for keys and hashes; the context may be initialised again. */
FWVERIFY_API void fwverify_release(fwverify_ctx* ctx);

/* A trusted public key: PEM ("PUBLIC KEY"), DER SubjectPublicKeyInfo, or the 32 raw bytes of an
 * Ed25519 key. Ed25519, ECDSA P-256 and RSA (2048 to 16384 bits, verified as RSA-PSS with
 * SHA-256) where the backend has them. FWVERIFY_BAD_KEY for anything else, a degenerate key or a
 * private key. The bytes are not kept. */
FWVERIFY_API int fwverify_add_key(fwverify_ctx* ctx, const void* key, size_t size);

/* The policy (before fwverify_begin). The compatible string is copied (1 to 255 bytes). */
FWVERIFY_API int fwverify_set_compatible(fwverify_ctx* ctx, const char* board, size_t size);
FWVERIFY_API int fwverify_set_min_version(fwverify_ctx* ctx, uint64_t floor);
FWVERIFY_API int fwverify_set_threshold(fwverify_ctx* ctx, unsigned threshold); /* >= 1; 1 by default */

/* What a signature file declares of the image it signs, read from its first bytes alone (the
 * first FWVERIFY_HEAD_SIZE bytes of the file, or all of it when it is shorter) so that the read of
 * the rest can be bounded before any of it is checked: the image's size and its table's entry
 * count, from the manifest's first records. fwverify reads no more of a signature file than the
 * longest one of such an image, the bound fwpack keeps to. 0, or FWVERIFY_BAD_SIGNATURE_FILE when
 * the head does not hold them in their form. Nothing is believed: the signatures vouch for the
 * manifest later, in fwverify_begin. No context is needed. */
#define FWVERIFY_HEAD_SIZE 139264
FWVERIFY_API int fwverify_declared_image(const void* head, size_t size, uint64_t* image_size, uint64_t* entries);

/* The signature file, checked for its framing (the buffer is referenced until fwverify_release);
 * its manifest is read by fwverify_begin, only once a trusted key's signature over it checks, and
 * holds at most 64 attribute lines. */
FWVERIFY_API int fwverify_load_signatures(fwverify_ctx* ctx, const void* file, size_t size);
/* Bytes of entry memory fwverify_begin needs for this signature file: 24 per table entry. */
FWVERIFY_API size_t fwverify_entry_memory(const fwverify_ctx* ctx);

/* Checks the signatures and the threshold, then the signed manifest's form, the policy and the
 * layout the manifest gives, in that order; 0 when the image may stream. `memory` (8-byte aligned,
 * fwverify_entry_memory bytes; null for 0) stays in use until the check ends. */
FWVERIFY_API int fwverify_begin(fwverify_ctx* ctx, void* memory, size_t size, const fwverify_sink* sink, void* user);
/* The next bytes of the image. */
FWVERIFY_API int fwverify_push(fwverify_ctx* ctx, const void* data, size_t size);
/* The end of the stream: 0 when the image is accepted. */
FWVERIFY_API int fwverify_finish(fwverify_ctx* ctx);
/* Ends the check with `status` (e.g. FWVERIFY_IMAGE_UNREADABLE when a read failed) and a reason;
 * the sink is told to discard. */
FWVERIFY_API void fwverify_abort(fwverify_ctx* ctx, int status, const char* reason);

/* The first failure (0 while none) and its reason ("" while none). */
FWVERIFY_API int fwverify_status(const fwverify_ctx* ctx);
FWVERIFY_API const char* fwverify_reason(const fwverify_ctx* ctx);

/* What the check found, after fwverify_begin: the image size the manifest signs, the number of
 * valid signatures by distinct trusted keys, and the signed attributes (name and value as the
 * manifest's hex text, referenced in the signature file), 0 <= index < fwverify_attribute_count. */
FWVERIFY_API uint64_t fwverify_image_size(const fwverify_ctx* ctx);
FWVERIFY_API unsigned fwverify_valid_signatures(const fwverify_ctx* ctx);
FWVERIFY_API size_t fwverify_attribute_count(const fwverify_ctx* ctx);
FWVERIFY_API int fwverify_attribute(const fwverify_ctx* ctx, size_t index, const char** name, size_t* name_size,
                                    const char** hex, size_t* hex_size);

/* The first entry, in table order, whose types are main and sub (after fwverify_begin): 1 and the
 * entry in *item (data_of naming the entry whose data the sink sees for it), or 0 when none. */
FWVERIFY_API int fwverify_find_item(const fwverify_ctx* ctx, const char* main_type, size_t main_size,
                                    const char* sub_type, size_t sub_size, fwverify_item* item);

/* The crypto backend this library was built with: "openssl" or "mbedtls". */
FWVERIFY_API const char* fwverify_backend(void);

#ifdef __cplusplus
}
#endif

#endif
