// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: the packer on generated configurations and small payloads.
//
// From the input the harness makes a source directory (small files, empty files, files that start
// with a sparse image header, files with holes, a directory, names that are missing or reach
// outside the source directory) and an image.cfg: either the rest of the input as raw text, or
// lines generated from it (both list headers in either order, or one; keys in any order; CR LF or
// LF; comments and blank lines; repeated files and repeated pairs; long and odd types).
//
// Checked for every input:
//   - the packer writes nothing but inside the target's directory (the path guard), and leaves
//     there exactly the target: the new image after a success, otherwise the previous target
//     byte for byte (or nothing when there was none), never a temporary file;
//   - an image it reports as built passes the image check, and ends right after its last data byte
//     (an empty item at the end adds no padding);
//   - when that image unpacks cleanly, packing the unpacked directory again gives the same image,
//     byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwpack/commands.h"
#include "image/voraImage.h"
#include "support.h"

namespace {

const char* const kFiles[] = {"a.bin", "b.img", "c", "sparse.simg", "empty.bin", "holes.bin", "dir", "x y.bin",
                              "missing.bin", "../up.bin", "sub/in.bin",
                              // 127 characters, the longest name image.cfg holds
                              ("0123456789012345678901234567890123456789012345678901234567890123456789"
                               "012345678901234567890123456789012345678901234567890123456")};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
const char* const kMains[] = {"KERNEL", "ROOTFS", "A", "VERIFY", "CONFIG", "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM",
                              "a.b",    "x/y"};
const char* const kSubs[] = {"boot", "system", "a", "b", "recovery", "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", "c.d", "image"};

// Sparse image file header of the supported kind: magic, major 1, minor 0, 28, 12.
const uint8_t kSparseHeader[12] = {0x3A, 0xFF, 0x26, 0xED, 1, 0, 0, 0, 28, 0, 12, 0};

// Makes the source `name` with contents drawn from `in`.
void make_source(const fuzz::Scratch& s, FuzzedDataProvider& in, const std::string& name) {
    const std::string path = "src/" + name;
    if (name == "missing.bin") return;
    if (name == "dir") {
        mkdir((s / path).c_str(), 0755);
        return;
    }
    if (name == "sub/in.bin") mkdir((s / "src/sub").c_str(), 0755);
    const std::string rel = name == "../up.bin" ? "up.bin" : path;
    std::string bytes;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: break;  // empty
        case 1:
        case 2: bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 3000)); break;
        case 3:
            bytes.assign(reinterpret_cast<const char*>(kSparseHeader), sizeof kSparseHeader);
            if (in.ConsumeBool()) bytes[4] = 2;  // an unsupported major version
            bytes += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 100));
            break;
        case 4: {
            // Data, a hole, data: the copy and the digest walk holes without reading them.
            s.write(rel, in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 100)));
            const off_t hole = in.ConsumeIntegralInRange<off_t>(1, 300000);
            if (truncate((s / rel).c_str(), hole) != 0) fuzz::fail("truncate a source");
            FILE* f = fopen((s / rel).c_str(), "ab");
            if (!f) fuzz::fail("reopen a source");
            const std::string tail = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 50));
            if (!tail.empty() && std::fwrite(tail.data(), 1, tail.size(), f) != tail.size())
                fuzz::fail("write a source");
            std::fclose(f);
            return;
        }
    }
    s.write(rel, bytes);
}

std::string quoted(const char* key, const std::string& value) { return std::string(key) + "\"" + value + "\""; }

std::string generated_config(FuzzedDataProvider& in) {
    const char* end = in.ConsumeBool() ? "\r\n" : "\n";
    std::string text;
    const int headers = in.ConsumeIntegralInRange<int>(0, 3);  // N then V, V then N, N only, V only
    const int lines = in.ConsumeIntegralInRange<int>(1, 8);
    auto header = [&](const char* h) { text += std::string(h) + end; };
    auto item_line = [&] {
        const std::string file = kFiles[in.ConsumeIntegralInRange<size_t>(0, kFileCount - 1)];
        const std::string main =
            in.ConsumeBool() ? kMains[in.ConsumeIntegralInRange<size_t>(0, 7)] : in.ConsumeRandomLengthString(40);
        const std::string sub = kSubs[in.ConsumeIntegralInRange<size_t>(0, 7)];
        std::string f = quoted("file=", file), m = quoted("main_type=", main), s = quoted("sub_type=", sub);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: text += f + "\t\t" + m + "\t\t" + s; break;
            case 1: text += s + " " + f + " " + m; break;
            case 2: text += "  " + f + "\t" + m + "\t" + s + " # trailing"; break;
            case 3: text += "# " + f + " " + m + " " + s; break;  // a comment
        }
        text += end;
        if (in.ConsumeBool()) text += end;  // a blank line
    };
    const int split = in.ConsumeIntegralInRange<int>(0, lines);
    if (headers == 0 || headers == 2) header("[LIST_NORMAL]");
    if (headers == 1 || headers == 3) header("[LIST_VERIFY]");
    for (int i = 0; i < split; ++i) item_line();
    if (headers == 0) header("[LIST_VERIFY]");
    if (headers == 1) header("[LIST_NORMAL]");
    for (int i = split; i < lines; ++i) item_line();
    return text;
}

int pack(const fuzz::Scratch& s, const std::string& cfg, const std::string& src, const std::string& target,
         const std::string& targetDir) {
    fuzz::Guarded guard(targetDir);
    fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
    const int rc = image_pack((s / cfg).c_str(), src.c_str(), target.c_str());
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
    return rc;
}

uint64_t le(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// Where the image's data ends: after the last byte of any entry that has bytes of its own, or
// after the table when none has.
uint64_t data_end(const std::string& image) {
    const uint64_t count = le(image, 24, 4);
    uint64_t end = 64 + 128 * count;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t e = static_cast<size_t>(64 + 128 * i);
        const uint64_t offset = le(image, e + 16, 8), size = le(image, e + 24, 8);
        if (size > 0 && offset + size > end) end = offset + size;
    }
    return end;
}

bool checks(const std::string& path) {
    fuzz::Guarded guard("");
    fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
    FILE* f = image_open(path.c_str());
    const bool ok = f && image_check(f) == 0;
    if (f) image_close(f);
    VoraImage_Final(ImageDecoder);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::Scratch s;
    if (mkdir((s / "src").c_str(), 0755) != 0 || mkdir((s / "t").c_str(), 0755) != 0) fuzz::fail("mkdir");

    const bool rawConfig = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const bool previous = in.ConsumeBool();
    const bool slash = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    const unsigned present = in.ConsumeIntegral<uint16_t>();
    for (size_t i = 0; i < kFileCount; ++i) {
        if (!(present & (1u << i))) continue;
        if (rawConfig) {
            // The rest of the input is the configuration text: the contents come from the name.
            const std::string seed = std::string(kFiles[i]) + "......";
            FuzzedDataProvider fixed(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
            make_source(s, fixed, kFiles[i]);
        } else {
            make_source(s, in, kFiles[i]);
        }
    }
    const std::string cfg = rawConfig ? in.ConsumeRemainingBytesAsString() : generated_config(in);
    s.write("image.cfg", cfg);
    if (getenv("FWPACK_FUZZ_VERBOSE"))
        std::fprintf(stderr, "--- image.cfg (in %s)\n%s\n---\n", s.dir().c_str(), cfg.c_str());

    const std::string target = s / "t/out.img";
    const std::string before = "the previous image, to be kept unless a new one is built";
    if (previous) s.write("t/out.img", before);

    const int rc = pack(s, "image.cfg", s / (slash ? "src/" : "src"), target, s / "t");
    if (rc != 0) {
        std::string now;
        if (previous) {
            fuzz::require(fuzz::read_file(target, &now) && now == before, "a failed pack changed the existing target");
            fuzz::require(s.entries("t") == std::vector<std::string>{"out.img"},
                          "a failed pack left a file beside the target");
        } else {
            fuzz::require(s.entries("t").empty(), "a failed pack left a file");
        }
        return 0;
    }
    fuzz::require(s.entries("t") == std::vector<std::string>{"out.img"}, "a pack left a file beside the target");
    fuzz::require(checks(target), "an image the packer built fails the image check");
    std::string image;
    fuzz::require(fuzz::read_file(target, &image), "a packed image cannot be read");
    fuzz::require(image.size() == data_end(image), "a packed image does not end right after its last data byte");

    // The round trip: unpack, pack the unpacked files again, compare.
    if (mkdir((s / "u").c_str(), 0755) != 0 || mkdir((s / "t2").c_str(), 0755) != 0) fuzz::fail("mkdir");
    int unpacked;
    {
        fuzz::Guarded guard(s / "u");
        fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
        unpacked = image_unpack(target.c_str(), (s / "u").c_str());
        image_cfg_free();
        VoraImage_Final(ImageDecoder);
    }
    if (unpacked != 0) return 0;  // hostile types (a '/', a key) that the unpacker refuses
    fuzz::require(pack(s, "u/image.cfg", s / "u/", s / "t2/out.img", s / "t2") == 0,
                  "the unpacked files of a packed image do not pack again");
    std::string first, second;
    fuzz::require(fuzz::read_file(target, &first) && fuzz::read_file(s / "t2/out.img", &second),
                  "a packed image cannot be read");
    fuzz::require(first == second, "packing the unpacked files gives another image");
    return 0;
}
