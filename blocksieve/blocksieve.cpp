// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// blocksieve: turns a raw ext4 file system image into a data file holding only its non-zero
// 4096-byte blocks, in image order, and a version 1 block transfer list saying where they belong.
//
// The image is read along its data ranges (holes are zero blocks and are never read), the outputs
// are written under temporary names beside their targets and renamed over them only when all of
// the work has succeeded, so a failed run leaves no output that could pass for a sound one.

#include <fcntl.h>
#include <immintrin.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The data-range walker shared with fwpack (a header of its own: nothing of fwpack is linked).
#include "../fwpack/data_reader.h"

namespace {

constexpr int64_t BLOCK_SIZE = 4096;
// 256 KiB per read and per write call: the buffer stays in the level 2 cache while the kernel
// copies into and out of it (1 MiB measured about a third slower).
constexpr int64_t CHUNK_BLOCKS = 64;
constexpr int64_t EXT4_MAGIC_OFFSET = 1080;  // superblock at 1024, magic field 56 bytes into it
constexpr unsigned EXT4_MAGIC = 0x53EF;      // the little-endian 0xEF53 read byte by byte
constexpr int64_t RUN_TABLE_FIRST = 1024;

const char BANNER[] = "blocksieve tool - raw ext4 image to block transfer list (fwpack tools)\n";
const char DEFAULT_RAW_IMAGE[] = "system.img";
const char DEFAULT_DATA_FILE[] = "system.new.dat";
const char DEFAULT_LIST_FILE[] = "system.transfer.list";

// ---------------------------------------------------------------------------------------------
// Messages

// Reports `fmt` (with one %s for `path`), a colon and the text of the current error number on
// standard error. The text is formatted first so that a path of any length fits.
void report_errno(const char* fmt, const char* path) {
    int savedErrno = errno;
    int len = snprintf(nullptr, 0, fmt, path);
    char* text = len >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(len) + 1)) : nullptr;
    if (text) snprintf(text, static_cast<size_t>(len) + 1, fmt, path);
    errno = savedErrno;
    perror(text ? text : "blocksieve");
    free(text);
}

// ---------------------------------------------------------------------------------------------
// Zero test: a block is a zero block when all of its 4096 bytes are zero. Most data blocks differ
// from zero in their first bytes, so both kernels test from the front in small steps.

bool block_is_zero_generic(const unsigned char* p) {
    for (int64_t i = 0; i < BLOCK_SIZE; i += 64) {
        uint64_t w[8];
        memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    }
    return true;
}

__attribute__((target("avx2"))) bool block_is_zero_avx2(const unsigned char* p) {
    for (int64_t i = 0; i < BLOCK_SIZE; i += 256) {
        const __m256i* v = reinterpret_cast<const __m256i*>(p + i);
        __m256i a = _mm256_or_si256(_mm256_loadu_si256(v + 0), _mm256_loadu_si256(v + 1));
        __m256i b = _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3));
        __m256i c = _mm256_or_si256(_mm256_loadu_si256(v + 4), _mm256_loadu_si256(v + 5));
        __m256i d = _mm256_or_si256(_mm256_loadu_si256(v + 6), _mm256_loadu_si256(v + 7));
        __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(all, all)) return false;
    }
    return true;
}

using block_is_zero_fn = bool (*)(const unsigned char*);

block_is_zero_fn choose_block_is_zero() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? block_is_zero_avx2 : block_is_zero_generic;
}

// ---------------------------------------------------------------------------------------------
// Run table: the runs of consecutive non-zero blocks, growing as needed.

struct run_s {
    int64_t runStart;   // number of the run's first block, counted from 0
    int64_t runLength;  // number of its blocks
};

struct run_table_s {
    run_s* runs;
    int64_t count;
    int64_t capacity;
};

int run_table_open_run(run_table_s* t, int64_t runStart) {
    if (t->count == t->capacity) {
        int64_t capacity = t->capacity ? t->capacity * 2 : RUN_TABLE_FIRST;
        void* grown = realloc(t->runs, static_cast<size_t>(capacity) * sizeof(run_s));
        if (!grown) {
            fprintf(stderr, "Out of memory for the run table (%" PRId64 " runs)\n", capacity);
            return -1;
        }
        t->runs = static_cast<run_s*>(grown);
        t->capacity = capacity;
    }
    t->runs[t->count].runStart = runStart;
    t->runs[t->count].runLength = 0;
    ++t->count;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Output files. A regular file (or a name that does not exist yet) is written under a temporary
// name in its target directory and renamed over the target at the very end; any other existing
// target (a device, a pipe) is written in place, as there is nothing to replace there.

struct output_file_s {
    const char* path;       // the user's path, named in every message
    const char* openMsg;    // "Open output ... file %s error"
    const char* writeMsg;   // "Write output ... file %s error"
    char* finalPath;        // where the file ends up (a symbolic link resolved)
    char* tempPath;         // the temporary name, or null when written in place
    int fd;
    bool exists;            // the target existed before the run
    dev_t dev;              // its identity when it existed
    ino_t ino;
    dev_t dirDev;           // the identity of its directory entry: directory and name
    ino_t dirIno;
    const char* base;       // points into finalPath
    bool replaced;          // the temporary file has been renamed over the target
};

// Temporary names to remove when the process is stopped by a signal.
char* volatile gTempPaths[2];

void remove_temporaries_and_die(int sig) {
    for (char* volatile& p : gTempPaths) {
        if (p) unlink(p);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void register_temporary(char* tempPath) {
    for (char* volatile& p : gTempPaths) {
        if (!p) {
            p = tempPath;
            return;
        }
    }
}

void forget_temporary(const char* tempPath) {
    for (char* volatile& p : gTempPaths) {
        if (p == tempPath) p = nullptr;
    }
}

void install_signal_cleanup() {
    // Past the file size limit a write fails with EFBIG, reported like any other write failure.
    signal(SIGXFSZ, SIG_IGN);
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
    for (int sig : signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temporaries_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

char* copy_string(const char* s, size_t len) {
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy) {
        memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

// Resolves the target, learns its identity and opens the file that receives the output.
int output_open(output_file_s* out) {
    struct stat st;
    size_t pathLen = strlen(out->path);
    if (pathLen == 0) {
        errno = ENOENT;
        report_errno(out->openMsg, out->path);
        return -1;
    }
    if (out->path[pathLen - 1] == '/') {
        errno = EISDIR;
        report_errno(out->openMsg, out->path);
        return -1;
    }

    // Writing through a symbolic link writes to what it points at.
    struct stat lst;
    if (lstat(out->path, &lst) == 0 && S_ISLNK(lst.st_mode)) out->finalPath = realpath(out->path, nullptr);
    if (!out->finalPath) out->finalPath = copy_string(out->path, pathLen);
    if (!out->finalPath) {
        report_errno(out->openMsg, out->path);
        return -1;
    }

    out->exists = stat(out->finalPath, &st) == 0;
    if (!out->exists && errno != ENOENT) {
        report_errno(out->openMsg, out->path);
        return -1;
    }
    if (out->exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        report_errno(out->openMsg, out->path);
        return -1;
    }
    if (out->exists) {
        out->dev = st.st_dev;
        out->ino = st.st_ino;
        // A file the user may not write is not replaced either.
        if (faccessat(AT_FDCWD, out->finalPath, W_OK, AT_EACCESS) != 0) {
            report_errno(out->openMsg, out->path);
            return -1;
        }
    }

    const char* slash = strrchr(out->finalPath, '/');
    char* dir = slash ? copy_string(out->finalPath, slash == out->finalPath ? 1 : static_cast<size_t>(slash - out->finalPath))
                      : copy_string(".", 1);
    out->base = slash ? slash + 1 : out->finalPath;
    if (!dir) {
        report_errno(out->openMsg, out->path);
        return -1;
    }
    struct stat dst;
    if (stat(dir, &dst) != 0) {
        report_errno(out->openMsg, out->path);
        free(dir);
        return -1;
    }
    out->dirDev = dst.st_dev;
    out->dirIno = dst.st_ino;

    if (out->exists && !S_ISREG(st.st_mode)) {
        free(dir);
        out->fd = open(out->finalPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out->fd < 0) {
            report_errno(out->openMsg, out->path);
            return -1;
        }
        return 0;
    }

    static const char TEMP_NAME[] = "/.blocksieve-XXXXXX";
    size_t dirLen = strlen(dir);
    out->tempPath = static_cast<char*>(malloc(dirLen + sizeof TEMP_NAME));
    if (!out->tempPath) {
        report_errno(out->openMsg, out->path);
        free(dir);
        return -1;
    }
    memcpy(out->tempPath, dir, dirLen);
    memcpy(out->tempPath + dirLen, TEMP_NAME, sizeof TEMP_NAME);
    free(dir);

    out->fd = mkostemp(out->tempPath, O_CLOEXEC);
    if (out->fd < 0) {
        report_errno(out->openMsg, out->path);
        free(out->tempPath);
        out->tempPath = nullptr;
        return -1;
    }
    register_temporary(out->tempPath);

    // The file gets the permissions a newly created file (or the file it replaces) would have.
    mode_t mode;
    if (out->exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(out->fd, mode) != 0) {
        report_errno(out->openMsg, out->path);
        return -1;
    }
    return 0;
}

// Removes the temporary file, if any, and releases what output_open took.
void output_discard(output_file_s* out) {
    if (out->fd >= 0) close(out->fd);
    out->fd = -1;
    if (out->tempPath) {
        unlink(out->tempPath);
        forget_temporary(out->tempPath);
        free(out->tempPath);
        out->tempPath = nullptr;
    }
    free(out->finalPath);
    out->finalPath = nullptr;
}

int output_write(output_file_s* out, const unsigned char* p, int64_t len) {
    if (!write_full(out->fd, p, static_cast<size_t>(len), -1)) {
        report_errno(out->writeMsg, out->path);
        return -1;
    }
    return 0;
}

int output_close(output_file_s* out) {
    int rc = close(out->fd);
    out->fd = -1;
    if (rc != 0 && errno != EINTR) {
        report_errno(out->writeMsg, out->path);
        return -1;
    }
    return 0;
}

// Puts a closed output in its place.
int output_commit(output_file_s* out) {
    if (!out->tempPath) return 0;
    if (rename(out->tempPath, out->finalPath) != 0) {
        report_errno(out->writeMsg, out->path);
        return -1;
    }
    forget_temporary(out->tempPath);
    free(out->tempPath);
    out->tempPath = nullptr;
    out->replaced = true;
    return 0;
}

bool same_entry(const output_file_s* a, const output_file_s* b) {
    if (a->exists && b->exists && a->dev == b->dev && a->ino == b->ino) return true;
    return a->dirDev == b->dirDev && a->dirIno == b->dirIno && strcmp(a->base, b->base) == 0;
}

// ---------------------------------------------------------------------------------------------
// The raw image

struct raw_image_s {
    const char* path;
    int fd;
    int64_t size;
    dev_t dev;
    ino_t ino;
};

int raw_image_open(raw_image_s* img) {
    // Without O_NONBLOCK a named pipe would wait for a writer forever.
    img->fd = open(img->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (img->fd < 0) {
        report_errno("Open raw image file %s error", img->path);
        return -1;
    }
    struct stat st;
    if (fstat(img->fd, &st) != 0) {
        report_errno("Open raw image file %s error", img->path);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        report_errno("Open raw image file %s error", img->path);
        return -1;
    }
    fcntl(img->fd, F_SETFL, fcntl(img->fd, F_GETFL) & ~O_NONBLOCK);
    img->dev = st.st_dev;
    img->ino = st.st_ino;
    img->size = lseek(img->fd, 0, SEEK_END);  // also right for block devices
    return 0;
}

int check_ext4_magic(const raw_image_s* img) {
    if (img->size <= EXT4_MAGIC_OFFSET) {
        fprintf(stderr, "Raw image file %s too short, not a valid ext4fs image\n", img->path);
        return -1;
    }
    unsigned char m[2];
    if (pread_full(img->fd, m, 2, EXT4_MAGIC_OFFSET) != 2) {
        fprintf(stderr, "Raw image file %s magic read error\n", img->path);
        return -1;
    }
    unsigned magic = m[0] * 256u + m[1];
    if (magic != EXT4_MAGIC) {
        fprintf(stderr, "Magic number got 0x%x (should be 0x53ef), make sure input is an ext4fs image.\n", magic);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The sieve: sorts every whole block of the image into zero and non-zero, appends the non-zero
// ones to the data file and collects the runs.

struct sieve_s {
    const raw_image_s* img;
    output_file_s* data;
    block_is_zero_fn block_is_zero;
    unsigned char* buf;          // CHUNK_BLOCKS blocks
    int64_t totalBlocks;
    int64_t dataBlocks;
    int64_t zeroBlocks;
    bool runOpen;
    run_table_s runTable;
    bool imageEnded;             // the image ended before its size said (it shrank meanwhile)
};

void sieve_zero_blocks(sieve_s* s, int64_t count) {
    if (count <= 0) return;
    s->runOpen = false;
    s->zeroBlocks += count;
    s->totalBlocks += count;
}

// Sieves blocks [first, end) by reading them.
int sieve_read_blocks(sieve_s* s, int64_t first, int64_t end) {
    for (int64_t b = first; b < end && !s->imageEnded;) {
        int64_t want = end - b < CHUNK_BLOCKS ? end - b : CHUNK_BLOCKS;
        int64_t got = pread_full(s->img->fd, s->buf, static_cast<size_t>(want * BLOCK_SIZE),
                                 static_cast<uint64_t>(b * BLOCK_SIZE));
        if (got < 0) {
            report_errno("Open input raw image file %s error", s->img->path);
            return -1;
        }
        int64_t whole = got / BLOCK_SIZE;
        if (whole < want) s->imageEnded = true;

        // The non-zero blocks are moved together so that one write takes them all.
        int64_t kept = 0;
        for (int64_t i = 0; i < whole; ++i) {
            const unsigned char* block = s->buf + i * BLOCK_SIZE;
            if (s->block_is_zero(block)) {
                s->runOpen = false;
                ++s->zeroBlocks;
            } else {
                if (kept != i) memcpy(s->buf + kept * BLOCK_SIZE, block, BLOCK_SIZE);
                ++kept;
                if (!s->runOpen) {
                    if (run_table_open_run(&s->runTable, s->totalBlocks) != 0) return -1;
                    s->runOpen = true;
                }
                ++s->runTable.runs[s->runTable.count - 1].runLength;
                ++s->dataBlocks;
            }
            ++s->totalBlocks;
        }
        if (output_write(s->data, s->buf, kept * BLOCK_SIZE) != 0) return -1;
        b += whole;
    }
    return 0;
}

// Walks the image's data ranges; a block partly inside a data range is read, the rest is hole.
// Where the file system cannot tell holes apart, the whole image is one data range.
int sieve_image(sieve_s* s) {
    int64_t wholeBlocks = s->img->size / BLOCK_SIZE;
    DataRanges ranges(s->img->fd, static_cast<uint64_t>(wholeBlocks * BLOCK_SIZE));
    int64_t next = 0;  // the first block not yet sieved
    FileRange range;
    while (!s->imageEnded && ranges.next(range)) {
        if (!range.data) continue;
        int64_t first = static_cast<int64_t>(range.offset) / BLOCK_SIZE;
        int64_t last = static_cast<int64_t>(range.offset + range.length + BLOCK_SIZE - 1) / BLOCK_SIZE;
        if (first < next) first = next;
        if (last > wholeBlocks) last = wholeBlocks;
        if (first >= last) continue;
        sieve_zero_blocks(s, first - next);
        if (sieve_read_blocks(s, first, last) != 0) return -1;
        next = last;
    }
    if (!s->imageEnded) sieve_zero_blocks(s, wholeBlocks - next);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The transfer list

int write_transfer_list(const sieve_s* s, output_file_s* list) {
    FILE* f = fdopen(list->fd, "w");
    if (!f) {
        report_errno(list->writeMsg, list->path);
        return -1;
    }
    list->fd = -1;  // closed with the stream from here on
    bool ok = fprintf(f, "1\n%" PRId64 "\nerase 2,0,%" PRId64 "\nnew %" PRId64, s->dataBlocks, s->totalBlocks,
                      s->runTable.count * 2) >= 0;
    for (int64_t i = 0; ok && i < s->runTable.count; ++i) {
        const run_s* r = &s->runTable.runs[i];
        ok = fprintf(f, ",%" PRId64 ",%" PRId64, r->runStart, r->runStart + r->runLength) >= 0;
    }
    ok = ok && fputc('\n', f) != EOF && fflush(f) == 0;
    if (!ok) {
        report_errno(list->writeMsg, list->path);
        fclose(f);
        return -1;
    }
    if (fclose(f) != 0 && errno != EINTR) {
        report_errno(list->writeMsg, list->path);
        return -1;
    }
    return 0;
}

int blocksieve(const char* rawPath, const char* dataPath, const char* listPath) {
    fputs(BANNER, stdout);
    fflush(stdout);  // ahead of any message on standard error

    raw_image_s img = {rawPath, -1, 0, 0, 0};
    if (raw_image_open(&img) != 0 || check_ext4_magic(&img) != 0) {
        if (img.fd >= 0) close(img.fd);
        return 1;
    }
    posix_fadvise(img.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    install_signal_cleanup();
    output_file_s data = {dataPath, "Open output data file %s error", "Write output data file %s error",
                          nullptr, nullptr, -1, false, 0, 0, 0, 0, nullptr, false};
    output_file_s list = {listPath, "Open output list file %s error", "Write output list file %s error",
                          nullptr, nullptr, -1, false, 0, 0, 0, 0, nullptr, false};
    sieve_s s = {&img, &data, choose_block_is_zero(), nullptr, 0, 0, 0, false, {nullptr, 0, 0}, false};

    int rc = 1;
    if (output_open(&data) != 0 || output_open(&list) != 0) goto done;
    if (same_entry(&data, &list)) {
        fprintf(stderr, "Output data file %s and output list file %s are the same file\n", dataPath, listPath);
        goto done;
    }
    if (data.exists && data.dev == img.dev && data.ino == img.ino) {
        fprintf(stderr, "Output data file %s is the raw image file %s itself\n", dataPath, rawPath);
        goto done;
    }
    if (list.exists && list.dev == img.dev && list.ino == img.ino) {
        fprintf(stderr, "Output list file %s is the raw image file %s itself\n", listPath, rawPath);
        goto done;
    }

    s.buf = static_cast<unsigned char*>(aligned_alloc(BLOCK_SIZE, CHUNK_BLOCKS * BLOCK_SIZE));
    if (!s.buf) {
        fputs("Out of memory for the read buffer\n", stderr);
        goto done;
    }
    if (sieve_image(&s) != 0 || output_close(&data) != 0 || write_transfer_list(&s, &list) != 0) goto done;
    if (output_commit(&data) != 0) goto done;
    if (output_commit(&list) != 0) {
        // Without its list the new data file must not stand beside an old list.
        if (data.replaced) unlink(data.finalPath);
        goto done;
    }

    printf("Data  block: %" PRId64 " (%" PRId64 " KBs)\n", s.dataBlocks, s.dataBlocks * 4);
    printf("Zero  block: %" PRId64 " (%" PRId64 " KBs)\n", s.zeroBlocks, s.zeroBlocks * 4);
    printf("Total block: %" PRId64 " (%" PRId64 " KBs)\n", s.totalBlocks, s.totalBlocks * 4);
    rc = 0;

done:
    output_discard(&data);
    output_discard(&list);
    free(s.buf);
    free(s.runTable.runs);
    close(img.fd);
    return rc;
}

}  // namespace

#ifndef FWPACK_VERSION
#define FWPACK_VERSION "unknown"
#endif

const char HELP[] =
    "usage: blocksieve [RAW_IMAGE [DATA_FILE [LIST_FILE]]]\n"
    "\n"
    "Writes the non-zero 4096-byte blocks of a raw ext4 image to a data file and a version 1\n"
    "block transfer list that says where they belong.\n"
    "\n"
    "  RAW_IMAGE  the raw ext4 image to read        (default: %s)\n"
    "  DATA_FILE  the data file to write            (default: %s)\n"
    "  LIST_FILE  the transfer list to write        (default: %s)\n"
    "\n"
    "  --help     print this help and exit (only as the first argument)\n"
    "  --version  print the version and exit (only as the first argument)\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure. See blocksieve(1).\n";

int main(int argc, char** argv) {
    // Only as the first argument: any other first argument is the raw image's path.
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf(HELP, DEFAULT_RAW_IMAGE, DEFAULT_DATA_FILE, DEFAULT_LIST_FILE);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("blocksieve %s\n", FWPACK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    const char* rawPath = argc > 1 ? argv[1] : DEFAULT_RAW_IMAGE;
    const char* dataPath = argc > 2 ? argv[2] : DEFAULT_DATA_FILE;
    const char* listPath = argc > 3 ? argv[3] : DEFAULT_LIST_FILE;
    return blocksieve(rawPath, dataPath, listPath);
}
