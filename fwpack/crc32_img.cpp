// The image checksum of a file span: reads an open stream from an offset to its end in blocks and
// feeds each block to the checksum kernel.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc32.h"

namespace {

constexpr size_t kReadBlock = size_t{1} << 20;

// Advances `reg` over the bytes from the stream's position to its end, one block at a time.
// Reports a read failure and returns false.
bool crc_stream_to_end(FILE* stream, unsigned char* buf, uint32_t* reg) {
    for (;;) {
        const size_t got = fread(buf, 1, kReadBlock, stream);
        if (got == 0) break;
        *reg = crc32(*reg, buf, got);
    }
    if (ferror(stream)) {
        fprintf(stderr, "calc_img_crc: read failed [%s]\n", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

uint32_t calc_img_crc(FILE* stream, uint64_t offset) {
    if (stream == nullptr) {
        fputs("bad param!!\n", stderr);
        return CRC_INIT;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        fprintf(stderr, "calc_img_crc: cannot seek to offset %llu [%s]\n", static_cast<unsigned long long>(offset),
                strerror(offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno));
        return CRC_INIT;
    }
    auto* buf = static_cast<unsigned char*>(malloc(kReadBlock));
    if (buf == nullptr) {
        fprintf(stderr, "calc_img_crc: cannot allocate a read buffer of %zu bytes\n", kReadBlock);
        return CRC_INIT;
    }
    uint32_t reg = CRC_INIT;
    const bool ok = crc_stream_to_end(stream, buf, &reg);
    free(buf);
    if (!ok) return CRC_INIT;
    // An offset past the end reads nothing; the stream still ends up at the end of the file.
    fseeko(stream, 0, SEEK_END);
    return reg;
}
