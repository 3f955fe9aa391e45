/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 fwpack tools team */
/* An A/B updater over libfwverify, as a device would run one: it streams a signed image from
 * standard input, writes the one item it installs into the inactive slot file, and switches the
 * "current" symbolic link to that slot only when the whole image is accepted. A refused image
 * leaves "current" where it was; the inactive slot may then hold anything, and is never used.
 *
 *   ab_updater PUBLIC_KEY SIGFILE MAIN_TYPE SUB_TYPE SLOT_DIR < IMAGE
 *
 * SLOT_DIR holds slot-a, slot-b and current (a link to one of them; slot-a when missing). The
 * exit status is 0 when the slot was switched, else the library's status (1 for our own
 * failures). Build: cc ab_updater.c $(pkg-config --cflags --libs fwverify) */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fwverify/fwverify.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct slot {
    const char* main_type;
    const char* sub_type;
    FILE* out;     /* the inactive slot */
    int writing;   /* the item streaming now is the one we install */
    int installed; /* its data ended and checked */
    int discarded; /* the library refused the image after it began */
};

static int on_begin(void* user, const fwverify_item* item) {
    struct slot* s = user;
    s->writing = strcmp(item->main_type, s->main_type) == 0 && strcmp(item->sub_type, s->sub_type) == 0 &&
                 item->data_of == item->entry;
    return 0;
}

static int on_data(void* user, const fwverify_item* item, const unsigned char* bytes, size_t size) {
    struct slot* s = user;
    (void)item;
    return s->writing && fwrite(bytes, 1, size, s->out) != size;
}

static int on_end(void* user, const fwverify_item* item) {
    struct slot* s = user;
    (void)item;
    if (s->writing) s->installed = 1;
    s->writing = 0;
    return 0;
}

static void on_discard(void* user, int status, const char* reason) {
    struct slot* s = user;
    s->installed = 0;
    s->discarded = 1;
    fprintf(stderr, "update refused (%d): %s\n", status, reason);
}

/* A whole small file into memory (the caller frees it). */
static char* read_all(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    char* bytes = NULL;
    size_t n = 0, capacity = 0;
    if (!f) return NULL;
    for (;;) {
        if (n == capacity) {
            char* more = realloc(bytes, capacity = capacity ? 2 * capacity : 65536);
            if (!more) break;
            bytes = more;
        }
        const size_t got = fread(bytes + n, 1, capacity - n, f);
        n += got;
        if (got == 0) break;
    }
    fclose(f);
    *size = n;
    return bytes;
}

/* Points "current" at `slot`: a new link renamed over the old one, so it never goes missing. */
static int switch_to(const char* dir, const char* slot) {
    char link[4096], next[4096];
    snprintf(link, sizeof link, "%s/current", dir);
    snprintf(next, sizeof next, "%s/current.next", dir);
    unlink(next);
    return symlink(slot, next) == 0 && rename(next, link) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PUBLIC_KEY SIGFILE MAIN_TYPE SUB_TYPE SLOT_DIR < IMAGE\n", argv[0]);
        return 1;
    }
    const char* dir = argv[5];
    char current[4096] = "", path[4096];
    snprintf(path, sizeof path, "%s/current", dir);
    const ssize_t n = readlink(path, current, sizeof current - 1);
    const char* inactive = n > 0 && strncmp(current, "slot-b", (size_t)n) == 0 ? "slot-a" : "slot-b";

    size_t keySize = 0, sigSize = 0;
    char* key = read_all(argv[1], &keySize);
    char* sig = read_all(argv[2], &sigSize);
    if (!key || !sig) {
        fprintf(stderr, "cannot read %s: %s\n", key ? argv[2] : argv[1], strerror(errno));
        return 1;
    }
    snprintf(path, sizeof path, "%s/%s", dir, inactive);
    struct slot s = {argv[3], argv[4], fopen(path, "wb"), 0, 0, 0};
    if (!s.out) {
        fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }

    /* The context and the entry memory are ours: on the stack and from the heap here, static or
     * from a pool on a device. */
    fwverify_ctx v;
    void* entries = NULL;
    fwverify_sink sink = {on_begin, on_data, on_end, NULL, on_discard};
    int status = fwverify_init(&v);
    if (status == 0) status = fwverify_add_key(&v, key, keySize);
    if (status == 0) status = fwverify_load_signatures(&v, sig, sigSize);
    if (status == 0) {
        entries = malloc(fwverify_entry_memory(&v) + 8);
        status = entries ? fwverify_begin(&v, entries, fwverify_entry_memory(&v), &sink, &s) : 1;
    }
    /* Nothing of the image was read before this point: a refusal so far costs no download. */
    unsigned char buffer[65536];
    size_t got;
    while (status == 0 && (got = fread(buffer, 1, sizeof buffer, stdin)) > 0) status = fwverify_push(&v, buffer, got);
    if (status == 0 && ferror(stdin)) fwverify_abort(&v, FWVERIFY_IMAGE_UNREADABLE, "cannot read standard input");
    if (status == 0) status = fwverify_finish(&v);
    if (status == 0) status = fwverify_status(&v);
    if (status != 0 && !s.discarded) fprintf(stderr, "update refused (%d): %s\n", status, fwverify_reason(&v));
    const int closed = fclose(s.out) == 0;
    /* The A/B rule: switch only to a slot whose whole image was accepted, its item written. */
    if (status == 0 && !(closed && s.installed && switch_to(dir, inactive) == 0)) {
        fprintf(stderr, "cannot switch to %s/%s: %s\n", dir, inactive, s.installed ? strerror(errno) : "no such item");
        status = 1;
    }
    if (status == 0) printf("switched %s/current to %s\n", dir, inactive);
    fwverify_release(&v);
    free(entries);
    free(key);
    free(sig);
    return status;
}
