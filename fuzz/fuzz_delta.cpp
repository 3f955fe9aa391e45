// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: reading and applying a delta. The input is the delta file; the base is a small
// image the harness writes itself (two items, see write_base). Unless the low bit of the input's
// 128th byte (the last of its index hash) is set, the harness reseals the input first: its size field, the SHA-256 of
// every body chunk and the index hash are made to match, so that hostile indexes and streams get past the checks and
// reach the index reader and the piece builder.
//
// Each input is then applied, and listed, in a scratch directory:
//   - nothing may be created outside it, and no temporary file may stay;
//   - a failure leaves no output; a status is one of 0, 255 and the delta statuses;
//   - a success leaves an output of exactly the size the header names, whose regions each hash to
//     what the delta's manifest says (the harness hashes them itself).
// The seeds (fuzz/corpus/fuzz_delta/) are deltas made by fwpack --delta against this base:
// FWPACK_FUZZ_BASE=PATH makes the target write the base to PATH and exit.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "fwpack/commands.h"
#include "fwpack/delta.h"
#include "image/delta_format.h"
#include "image/voraImage.h"
#include "support.h"

namespace {

// A sound image of two items (a kernel of 9000 pseudo-random bytes and a config of 40), as the
// packer lays it out.
std::string base_image() {
    std::string kernel(9000, '\0'), config = "mode=1\nlevel=3\nname=fuzz-base\nend=yes\n\n";
    uint32_t x = 12345;
    for (char& c : kernel) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const uint64_t first = VORA_HEADER_SIZE + 2 * VORA_ITEM_SIZE, second = (first + kernel.size() + 3) / 4 * 4;
    std::string image(static_cast<size_t>(second + config.size()), '\0');
    _VoraFirmwareImg_s h{};
    h.version = VORA_IMAGE_VERSION;
    h.magic = VORA_IMAGE_MAGIC;
    h.imageSize = image.size();
    h.crcOffset = VORA_CRC_OFFSET;
    h.itemCount = 2;
    h.crc = 1;
    vora_header_store(&h, reinterpret_cast<uint8_t*>(image.data()));
    const char* types[2][2] = {{"KERNEL", "boot"}, {"CONFIG", "settings"}};
    const uint64_t offsets[2] = {first, second}, sizes[2] = {kernel.size(), config.size()};
    for (uint32_t i = 0; i < 2; ++i) {
        _VoraFirmwareItem_s e{};
        e.itemId = i;
        e.dataOffset = offsets[i];
        e.itemSize = sizes[i];
        std::strcpy(e.mainType, types[i][0]);
        std::strcpy(e.subType, types[i][1]);
        vora_item_store(&e, reinterpret_cast<uint8_t*>(image.data()) + VORA_HEADER_SIZE + i * VORA_ITEM_SIZE);
    }
    image.replace(first, kernel.size(), kernel);
    image.replace(second, config.size(), config);
    return image;
}

// Makes the size, the chunk hashes and the index hash of `d` match its bytes, where its header's
// counts allow.
void reseal(std::string& d) {
    if (d.size() < kDeltaHeaderSize) return;
    uint8_t* b = reinterpret_cast<uint8_t*>(d.data());
    le_put64(b + 16, d.size());
    DeltaHeader h;
    h.headLength = le_get64(b + 40);
    h.manifestLength = le_get64(b + 48);
    h.pieceCount = le_get32(b + 56);
    h.chunkCount = le_get32(b + 60);
    const uint64_t index = h.index_size();
    if (index > d.size() - kDeltaHeaderSize) return;
    const uint64_t body = kDeltaHeaderSize + index, bodySize = d.size() - body;
    const uint64_t hashesAt = body - uint64_t{h.chunkCount} * 32;
    for (uint64_t c = 0; c < h.chunkCount && c * kDeltaChunkSize < bodySize; ++c) {
        const uint64_t n = std::min<uint64_t>(kDeltaChunkSize, bodySize - c * kDeltaChunkSize);
        const Sha256 sha = sha256_of(b + body + c * kDeltaChunkSize, n);
        std::memcpy(b + hashesAt + c * 32, sha.data(), 32);
    }
    std::string hashed(d.data(), 96);
    hashed.append(d, kDeltaHeaderSize, index);
    const Sha256 sha = sha256_of(hashed.data(), hashed.size());
    std::memcpy(b + 96, sha.data(), 32);
}

bool known_status(int status) {
    const int s = status & 0xFF;  // as the process ends with it (-1 is 255)
    return s == 0 || s == 255 || s == kDeltaStatusWrongBase || s == kDeltaStatusDamaged || s == kDeltaStatusMismatch ||
           s == kDeltaStatusMemory;
}

// The regions of a successful output hash to what the delta's manifest says.
void check_output(const std::string& delta, const std::string& out) {
    DeltaHeader h;
    std::string error;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(delta.data());
    fuzz::require(delta_read_header(b, delta.size(), &h, &error), "a delta that applied has no header");
    DeltaIndex index;
    fuzz::require(
        delta_read_index(b, h, std::string_view(delta).substr(kDeltaHeaderSize, h.index_size()), &index, &error),
        "a delta that applied has no index");
    fuzz::require(out.size() == h.newSize, "the output is not the size the delta names");
    for (const DeltaRegion& r : index.regions)
        fuzz::require(sha256_of(out.data() + r.offset, r.size) == r.sha256,
                      "an output region differs from its manifest");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* path = std::getenv("FWPACK_FUZZ_BASE")) {
        const std::string base = base_image();
        FILE* f = std::fopen(path, "wb");
        if (!f || std::fwrite(base.data(), 1, base.size(), f) != base.size() || std::fclose(f) != 0) std::exit(1);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string delta(reinterpret_cast<const char*>(data), size);
    if (size < kDeltaHeaderSize || !(data[kDeltaHeaderSize - 1] & 1)) reseal(delta);
    static const std::string base = base_image();
    fuzz::Scratch s;
    s.write("base.img", base);
    s.write("d.fwd", delta);
    int applied, listed;
    {
        fuzz::Guarded guard(s.dir());
        fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
        applied = image_apply_delta((s / "base.img").c_str(), (s / "d.fwd").c_str(), (s / "out.img").c_str(),
                                    uint64_t{8} << 20);
        listed = image_list((s / "d.fwd").c_str(), size > 0 && (data[0] & 2) != 0);
        VoraImage_Final(ImageDecoder);
    }
    fuzz::require(known_status(applied) && known_status(listed), "a status that is not one of the commands'");
    const std::vector<std::string> entries = s.entries();
    if (applied != 0) {
        fuzz::require(entries == std::vector<std::string>({"base.img", "d.fwd"}), "a refused delta left a file");
        return 0;
    }
    fuzz::require(entries == std::vector<std::string>({"base.img", "d.fwd", "out.img"}), "apply left another file");
    std::string out;
    fuzz::require(fuzz::read_file(s / "out.img", &out), "the output cannot be read");
    check_output(delta, out);
    return 0;
}
