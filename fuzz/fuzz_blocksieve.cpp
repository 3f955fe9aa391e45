// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: blocksieve's block walk. The program's one source file is compiled into this target
// with its main renamed, and that main is run on a scratch image made from the input:
//   byte 0, bit 0 set: the image is left as it is (usually no ext4 magic); clear: the magic is
//     planted at bytes 1080 and 1081 (when the image is long enough);
//   bit 1 set: the rest of the input describes blocks, one byte each (0: a zero block, otherwise a
//     block with that byte at a place of its own), for images of many blocks from short inputs;
//     bytes past the 160th make a trailing partial block;
//     clear: the rest of the input is the image itself;
//   bit 2 set: zero blocks are left as holes of a sparse file (the walk skips them unread);
//   bit 3 set: the outputs exist before the run (and must survive a failed one).
//
// Checked for every input: the run succeeds exactly when the image has the magic; after a
// success the data file holds the image's non-zero whole blocks in order and the transfer list
// matches them; after a failure the scratch directory holds what it held before, byte for byte;
// and the program writes nothing outside the scratch directory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

#define main blocksieve_main
#include "../blocksieve/blocksieve.cpp"
#undef main

namespace {

constexpr size_t kBlock = 4096;

bool is_zero_block(const std::string& img, size_t b) {
    static const std::string zero(kBlock, '\0');
    return img.compare(b * kBlock, kBlock, zero) == 0;
}

// The transfer list of the image, and whether `data` is its non-zero whole blocks in order.
std::string expected_list(const std::string& img, const std::string& data, bool* dataRight) {
    std::vector<std::pair<size_t, size_t>> runs;
    const size_t total = img.size() / kBlock;
    size_t count = 0;
    *dataRight = true;
    for (size_t b = 0; b < total; ++b) {
        if (is_zero_block(img, b)) continue;
        *dataRight = *dataRight && data.size() >= (count + 1) * kBlock &&
                     data.compare(count * kBlock, kBlock, img, b * kBlock, kBlock) == 0;
        ++count;
        if (!runs.empty() && runs.back().second == b) {
            runs.back().second = b + 1;
        } else {
            runs.push_back({b, b + 1});
        }
    }
    std::string list = "1\n" + std::to_string(count) + "\nerase 2,0," + std::to_string(total) + "\nnew " +
                       std::to_string(runs.size() * 2);
    for (const auto& r : runs) list += "," + std::to_string(r.first) + "," + std::to_string(r.second);
    *dataRight = *dataRight && data.size() == count * kBlock;
    return list + "\n";
}

// Writes the image, leaving zero blocks as holes when asked.
void write_image(const fuzz::Scratch& s, const std::string& img, bool holes) {
    if (!holes) {
        s.write("in.img", img);
        return;
    }
    const int fd = ::open((s / "in.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fuzz::fail("create the image");
    for (size_t off = 0; off < img.size(); off += kBlock) {
        const size_t n = img.size() - off < kBlock ? img.size() - off : kBlock;
        if (n == kBlock && is_zero_block(img, off / kBlock)) continue;
        if (pwrite(fd, img.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) fuzz::fail("pwrite");
    }
    if (ftruncate(fd, static_cast<off_t>(img.size())) != 0) fuzz::fail("ftruncate");
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    std::string img;
    if (control & 2) {
        // Up to 160 blocks: runs that cross the tool's 64-block reads, in images small enough to
        // keep the target fast.
        constexpr size_t kMaxBlocks = 160;
        const size_t blocks = size - 1 < kMaxBlocks ? size - 1 : kMaxBlocks;
        img.assign(blocks * kBlock, '\0');
        for (size_t i = 1; i <= blocks; ++i) {
            if (data[i]) img[(i - 1) * kBlock + (data[i] * 37u + i) % kBlock] = static_cast<char>(data[i]);
        }
        if (size > kMaxBlocks + 1) {
            img.append(reinterpret_cast<const char*>(data) + kMaxBlocks + 1, (size - kMaxBlocks - 1) % kBlock);
        }
    } else {
        img.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    if (!(control & 1) && img.size() >= 1082) {
        img[1080] = '\x53';
        img[1081] = '\xEF';
    }
    const bool valid = img.size() >= 1082 && img[1080] == '\x53' && img[1081] == '\xEF';

    fuzz::Scratch s;
    write_image(s, img, (control & 4) != 0);
    const std::string oldData = "old data file", oldList = "old list file";
    if (control & 8) {
        s.write("o.dat", oldData);
        s.write("o.list", oldList);
    }
    const std::vector<std::string> before = s.entries();

    std::string in = s / "in.img", dat = s / "o.dat", list = s / "o.list";
    char self[] = "blocksieve";
    char* argv[] = {self, in.data(), dat.data(), list.data(), nullptr};
    int rc;
    {
        fuzz::Guarded guard(s.dir());
        rc = blocksieve_main(4, argv);
    }

    std::string got;
    if (!valid) {
        fuzz::require(rc == 1, "an image without the ext4 magic was accepted");
        fuzz::require(s.entries() == before, "a failed run changed the scratch directory");
        if (control & 8) {
            fuzz::require(fuzz::read_file(dat, &got) && got == oldData, "a failed run changed the data file");
            fuzz::require(fuzz::read_file(list, &got) && got == oldList, "a failed run changed the list file");
        }
        return 0;
    }
    fuzz::require(rc == 0, "an image with the ext4 magic failed");
    fuzz::require(s.entries() == std::vector<std::string>({"in.img", "o.dat", "o.list"}),
                  "the run left other files than its outputs");
    std::string gotData;
    fuzz::require(fuzz::read_file(dat, &gotData), "the data file cannot be read");
    bool dataRight = false;
    const std::string expectedList = expected_list(img, gotData, &dataRight);
    fuzz::require(dataRight, "the data file is wrong");
    fuzz::require(fuzz::read_file(list, &got) && got == expectedList, "the transfer list is wrong");
    return 0;
}
