// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
#include "image_builder.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "test_util.h"

namespace testutil {

// Lays out test images byte by byte, computes their checksum and words the texts expected from the
// tools. build_image places the data first, then fills the table and header from the resulting
// offsets, and stores the checksum last because it covers those fields. Tests can read or change
// fields with the le and put_le functions, which throw past the end of the string, and then call
// reseal. The functions share no state and work from their arguments alone.
uint32_t reference_crc(uint32_t reg, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1u) ? 0xEDB88320u : 0u);
    }
    return reg;
}

namespace {
using Matrix = std::array<uint32_t, 32>;  // column i: image of bit i

uint32_t mat_apply(const Matrix& m, uint32_t v) {
    uint32_t r = 0;
    // Stops once no set bits remain, so i stays below 32.
    for (int i = 0; v; ++i, v >>= 1)
        if (v & 1) r ^= m[static_cast<size_t>(i)];
    return r;
}

Matrix compose(const Matrix& a, const Matrix& b) {  // a after b
    Matrix r{};
    // Column i of the product is a applied to b's image of bit i.
    for (size_t i = 0; i < 32; ++i) r[i] = mat_apply(a, b[i]);
    return r;
}
}  // namespace

uint32_t reference_crc_zeros(uint32_t reg, uint64_t n) {
    // One zero byte is a linear map of the register; find it column by column, then raise it to
    // the n-th power by squaring.
    Matrix byte{};
    const unsigned char zero = 0;
    for (size_t i = 0; i < 32; ++i) byte[i] = reference_crc(1u << i, &zero, 1);
    // Before each round, byte stands for 1, 2, 4... zero bytes. For n = 5 (binary 101) the maps
    // for 1 and 4 bytes are applied; n = 0 returns reg unchanged.
    for (; n; n >>= 1) {
        if (n & 1) reg = mat_apply(byte, reg);
        byte = compose(byte, byte);
    }
    return reg;
}

uint32_t reference_image_crc(const std::string& bytes, size_t offset) {
    // An offset past the end gives the starting register, as an empty range does, and keeps the
    // subtraction below from wrapping.
    if (offset > bytes.size()) return 0xFFFFFFFFu;
    return reference_crc(0xFFFFFFFFu, bytes.data() + offset, bytes.size() - offset);
}

uint32_t le32(const std::string& b, size_t off) {
    uint32_t v = 0;
    // Starts at the highest byte: 78 56 34 12 gives 0x12345678. The unsigned char cast stops bytes
    // from 0x80 up from sign-extending into the others.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(off + static_cast<size_t>(i)));
    return v;
}

uint64_t le64(const std::string& b, size_t off) {
    return le32(b, off) | (static_cast<uint64_t>(le32(b, off + 4)) << 32);
}

void put_le32(std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + static_cast<size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_le64(std::string& b, size_t off, uint64_t v) {
    put_le32(b, off, static_cast<uint32_t>(v));
    put_le32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

static void put_type(std::string& b, size_t off, const std::string& t) {
    // A longer name would run into the next field. Shorter ones keep the zeros already in the
    // buffer as padding.
    if (t.size() > 32) throw std::invalid_argument("type longer than 32 bytes");
    for (size_t i = 0; i < t.size(); ++i) b[off + i] = t[i];
}

std::string build_image(const ImagePlan& plan) {
    const size_t n = plan.items.size();
    // Table and header are reserved up front, so with two items data starts at 64 + 256 = 320.
    std::string img(64 + 128 * n, '\0');
    std::vector<uint64_t> offsets(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const ItemPlan& it = plan.items[i];
        if (it.isBackupItem) {
            // Offsets are filled in order, so only an earlier entry can be shared; its own or a
            // later index gives 0. The backup's data is not appended.
            offsets[i] = it.backupItemId < i ? offsets[it.backupItemId] : 0;
        } else {
            while (img.size() % 4) img.push_back('\0');
            offsets[i] = img.size();
            img += it.data;
        }
        // Changes only the recorded offset, not where the data lies; later backups of this entry
        // inherit it.
        if (it.dataOffset) offsets[i] = *it.dataOffset;
    }
    for (size_t i = 0; i < n; ++i) {
        const ItemPlan& it = plan.items[i];
        const size_t e = 64 + 128 * i;
        put_le32(img, e + 0, it.itemId.value_or(static_cast<uint32_t>(i)));
        put_le32(img, e + 4, it.fileType);
        put_le64(img, e + 16, offsets[i]);
        // A backup also records its own data.size(), although those bytes are not stored.
        put_le64(img, e + 24, it.itemSize.value_or(it.data.size()));
        put_type(img, e + 32, it.mainType);
        put_type(img, e + 64, it.subType);
        put_le32(img, e + 96, it.verify);
        img[e + 100] = static_cast<char>(it.isBackupItem & 0xFF);
        img[e + 101] = static_cast<char>(it.isBackupItem >> 8);
        img[e + 102] = static_cast<char>(it.backupItemId & 0xFF);
        img[e + 103] = static_cast<char>(it.backupItemId >> 8);
    }
    put_le32(img, 4, plan.version);
    put_le32(img, 8, plan.magic);
    put_le64(img, 12, plan.imageSize.value_or(img.size()));
    put_le32(img, 20, plan.crcOffset);
    put_le32(img, 24, plan.itemCount.value_or(static_cast<uint32_t>(n)));
    // Must stay the last write, since any later change to the covered bytes would make the
    // checksum stale. Unsealed images keep zero here.
    if (plan.seal) put_le32(img, 0, reference_image_crc(img, plan.crcOffset));
    return img;
}

void reseal(std::string& image) { put_le32(image, 0, reference_image_crc(image, 4)); }

std::string cfg_line(const std::string& file, const std::string& main, const std::string& sub) {
    return "file=\"" + file + "\"\t\tmain_type=\"" + main + "\"\t\tsub_type=\"" + sub + "\"\r\n";
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

std::string check_lines(uint32_t computed, uint32_t stored) {
    return "crc32==0x" + hex(computed) + "\nImageDecoder->VoraFirmwareImg->crc==0x" + hex(stored) + "\n";
}

std::string check_ok(const std::string& image) {
    // Passes the stored value as the computed one too, without recalculating, so it fits only
    // images whose checksum matches.
    return check_lines(le32(image, 0), le32(image, 0)) + "the image check ok!\n";
}

std::string sparse_header() {
    std::string s(28, '\0');
    put_le32(s, 0, 0xED26FF3Au);
    s[4] = 1;    // major version
    s[8] = 28;   // file header size
    s[10] = 12;  // chunk header size
    return s;
}

std::string numbered(const char* prefix, uint64_t n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

ImagePlan long_types_plan(size_t entries) {
    ImagePlan plan;
    plan.items.resize(entries, ItemPlan{.mainType = std::string(32, 'M'), .subType = "", .data = "x"});
    // 26 letters plus up to six digits fit the 32-byte field, so indexes to 999999 work; a longer
    // one makes build_image throw.
    for (size_t i = 0; i < entries; ++i) plan.items[i].subType = numbered("ssssssssssssssssssssssssss", i);
    return plan;
}

std::string sha1sum_record_of_file(const std::string& path) {
    RunResult r = sh("sha1sum '" + path + "'");
    // The digest comes first in the output, so 40 characters must be there before it is cut out.
    if (r.status != 0 || r.out.size() < 40) throw std::runtime_error("sha1sum failed on " + path);
    return "sha1sum " + r.out.substr(0, 40);
}

}  // namespace testutil
