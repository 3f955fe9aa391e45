// TEMPORARY bytewise checksum until the kernel work is merged.
#include "crc32.h"
#include <cstdlib>
#include <vector>
void init_crc_table(uint32_t t[256]) {
    for (uint32_t i = 0; i < 256; ++i) { uint32_t c = i; for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0); t[i] = c; }
}
uint32_t crc32(uint32_t reg, const void* buf, size_t len) {
    static uint32_t t[256]; static bool init = false; if (!init) { init_crc_table(t); init = true; }
    auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) reg = t[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}
uint32_t calc_img_crc(FILE* stream, uint64_t offset) {
    if (!stream) { std::fprintf(stderr, "bad param!!\n"); return 0xFFFFFFFFu; }
    std::vector<uint8_t> b(1 << 20); uint32_t reg = CRC_INIT;
    fseeko(stream, (off_t)offset, SEEK_SET);
    size_t n; while ((n = fread(b.data(), 1, b.size(), stream)) > 0) reg = crc32(reg, b.data(), n);
    return reg;
}
