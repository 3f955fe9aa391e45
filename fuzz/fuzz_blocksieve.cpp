// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: blocksieve's block walk, its sparse reader and its list parser. The program's command
// line, blocksieve_main, is run on scratch files made from the input. Byte 0 chooses:
//   bit 7 set: --rebuild. The rest of the input is the transfer list; the data file is made to
//     match the list's data block count (bit 6 set: one byte too many), brotli-compressed when
//     bit 5 is set. Oracle: a plain reader of the list, written apart from the product's.
//   bit 7 clear: an image is made (bits 0 to 3 below) and converted.
//     bit 0 set: the image is left as it is (usually no ext4 magic); clear: the magic is planted at
//       bytes 1080 and 1081 (when the image is long enough);
//     bit 1 set: the rest of the input describes blocks, one byte each (0: a zero block, otherwise
//       a block with that byte at a place of its own), for images of many blocks from short
//       inputs; bytes past the 160th make a trailing partial block; clear: the rest is the image;
//     bit 2 set: zero blocks are left as holes of a sparse file (the walk skips them unread);
//     bit 3 set: the outputs exist before the run (and must survive a failed one);
//     bit 4 set: the image is written as an Android sparse image (RAW, FILL, DONT_CARE and CRC32
//       chunks), whose header and chunk headers bit 5 lets the last input bytes overwrite; bit 6
//       gives it blocks of 1024 bytes. Oracle: a plain in-memory expansion of the sparse file.
//
// Checked for every input: the run succeeds exactly when the oracle says the input is sound (and,
// for an image, has the magic); after a success the outputs are what the oracle expects (the data
// file holds the image's non-zero whole blocks in order and the transfer list matches them; a
// rebuilt image is the list's blocks in place); after a failure the scratch directory holds what
// it held before, byte for byte; and the program writes nothing outside the scratch directory.
#include <brotli/encode.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blocksieve/blocksieve.h"
#include "support.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr uint64_t kLargestImage = 2u << 20;  // sparse images describing more are not run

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

// ---------------------------------------------------------------------------------------------
// Sparse images: made from an image, and expanded again by the oracle.

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
uint32_t get32(const std::string& s, size_t at) { return fuzz::le32(reinterpret_cast<const uint8_t*>(s.data() + at)); }
uint16_t get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
// The CRC-32 register (bitwise, the harness's own) of `bytes`, kept up to date as they grow.
class RunningCrc {
public:
    void update(const std::string& bytes) {
        reg_ = fuzz::crc_bitwise(reg_, reinterpret_cast<const uint8_t*>(bytes.data()) + done_, bytes.size() - done_);
        done_ = bytes.size();
    }
    uint32_t common(const std::string& bytes) {  // zlib's value: the register inverted
        update(bytes);
        return ~reg_;
    }

private:
    uint32_t reg_ = 0xFFFFFFFFu;
    size_t done_ = 0;
};

// The image as a sparse file of blocks of `blockSize` bytes (its tail cut to whole blocks): one
// chunk a block, RAW, FILL (a repeated 4-byte pattern), DONT_CARE (zeros) or, for zeros at odd
// blocks, FILL with zero; a CRC32 chunk after every third. `structure` gets the offsets of the
// header and chunk header bytes.
std::string make_sparse(const std::string& img, uint32_t blockSize, std::vector<size_t>* structure) {
    const uint32_t blocks = static_cast<uint32_t>(img.size() / blockSize);
    std::string body, expanded;
    RunningCrc crc;
    uint32_t chunks = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const std::string block = img.substr(static_cast<size_t>(b) * blockSize, blockSize);
        const bool repeated = block.compare(4, std::string::npos, block, 0, block.size() - 4) == 0;
        const bool zero = repeated && get32(block, 0) == 0;
        const bool dontCare = zero && b % 2 == 0;
        for (size_t i = 0; i < (repeated && !dontCare ? 16u : 12u); ++i) structure->push_back(28 + body.size() + i);
        if (dontCare) {
            put16(body, 0xCAC3), put16(body, 0), put32(body, 1), put32(body, 12);
        } else if (repeated) {
            put16(body, 0xCAC2), put16(body, 0), put32(body, 1), put32(body, 16), put32(body, get32(block, 0));
        } else {
            put16(body, 0xCAC1), put16(body, 0), put32(body, 1), put32(body, 12 + blockSize);
            body += block;
        }
        expanded += block;
        ++chunks;
        if (b % 3 == 2) {
            for (size_t i = 0; i < 16; ++i) structure->push_back(28 + body.size() + i);
            put16(body, 0xCAC4), put16(body, 0), put32(body, 0), put32(body, 16), put32(body, crc.common(expanded));
            ++chunks;
        }
    }
    std::string file;
    put32(file, 0xED26FF3Au), put16(file, 1), put16(file, 0), put16(file, 28), put16(file, 12);
    put32(file, blockSize), put32(file, blocks), put32(file, chunks), put32(file, 0);
    for (size_t i = 0; i < 28; ++i) structure->push_back(i);
    return file + body;
}

// The image a sparse file describes, or nothing when the file is not sound; `tooLarge` is set
// when it describes more than kLargestImage bytes (and is not expanded).
std::optional<std::string> expand_sparse(const std::string& f, bool* tooLarge) {
    *tooLarge = false;
    if (f.size() < 28 || get16(f, 4) != 1 || get16(f, 8) != 28 || get16(f, 10) != 12) return std::nullopt;
    const uint32_t blockSize = get32(f, 12), total = get32(f, 16), chunks = get32(f, 20);
    if (blockSize == 0 || blockSize % 4 != 0) return std::nullopt;
    if (static_cast<uint64_t>(blockSize) * total > kLargestImage) {
        *tooLarge = true;
        return std::nullopt;
    }
    std::string img;
    RunningCrc crc;
    size_t at = 28;
    uint64_t blocks = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        if (f.size() - at < 12) return std::nullopt;
        const uint16_t type = get16(f, at);
        const uint32_t count = get32(f, at + 4), size = get32(f, at + 8);
        const uint64_t length = static_cast<uint64_t>(count) * blockSize;
        if (blocks + count > total) return std::nullopt;
        if (type == 0xCAC1 && size == 12 + length && f.size() - at >= size) {
            img.append(f, at + 12, length);
        } else if (type == 0xCAC2 && size == 16 && f.size() - at >= 16) {
            for (uint64_t j = 0; j < length; j += 4) img.append(f, at + 12, 4);
        } else if (type == 0xCAC3 && size == 12) {
            img.append(length, '\0');
        } else if (type == 0xCAC4 && size == 16 && count == 0 && f.size() - at >= 16) {
            if (get32(f, at + 12) != crc.common(img)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        blocks += count;
        at += size;
    }
    if (blocks != total) return std::nullopt;
    return img;
}

// ---------------------------------------------------------------------------------------------
// The way back: a plain reader of version 1 lists, and the rebuild checked against it.

struct PlainList {
    uint64_t data = 0, total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

constexpr uint64_t kMaxBlocks = (uint64_t{1} << 51) - 1;  // an image of them still fits a file offset

// A decimal number of at most kMaxBlocks (and, when `maxDigits` is not 0, of that many digits).
bool plain_number(const std::string& s, size_t maxDigits, uint64_t* v) {
    if (s.empty() || (maxDigits && s.size() > maxDigits)) return false;
    *v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        *v = *v * 10 + static_cast<uint64_t>(ch - '0');
        if (*v > kMaxBlocks) return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts(1);
    for (char ch : s) {
        if (ch == sep) {
            parts.emplace_back();
        } else {
            parts.back() += ch;
        }
    }
    return parts;
}

std::optional<PlainList> read_plain_list(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    if (lines.size() != 4) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (lines[i].size() > 64) return std::nullopt;
    }
    PlainList l;
    uint64_t version = 0;
    if (!plain_number(lines[0], 20, &version) || version != 1 || !plain_number(lines[1], 20, &l.data)) {
        return std::nullopt;
    }
    if (lines[2].compare(0, 10, "erase 2,0,") != 0 || !plain_number(lines[2].substr(10), 20, &l.total)) {
        return std::nullopt;
    }
    if (lines[3].compare(0, 4, "new ") != 0) return std::nullopt;
    std::vector<uint64_t> v;
    for (const std::string& field : split(lines[3].substr(4), ',')) {
        uint64_t n = 0;
        if (!plain_number(field, 0, &n)) return std::nullopt;
        v.push_back(n);
    }
    if (v[0] % 2 != 0 || v.size() - 1 != v[0]) return std::nullopt;
    uint64_t sum = 0, end = 0;
    for (size_t i = 1; i < v.size(); i += 2) {
        if (v[i] < end || v[i + 1] <= v[i] || v[i + 1] > l.total) return std::nullopt;
        l.ranges.push_back({v[i], v[i + 1]});
        sum += v[i + 1] - v[i];
        end = v[i + 1];
    }
    if (sum != l.data) return std::nullopt;
    return l;
}

std::string brotli_compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(0, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fuzz::fail("brotli compression of the data file");
    }
    out.resize(size);
    return out;
}

int run_main(const fuzz::Scratch& s, std::vector<std::string> args) {
    std::vector<char*> argv;
    static char self[] = "blocksieve";
    argv.push_back(self);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fuzz::Guarded guard(s.dir());
    return blocksieve_main(static_cast<int>(argv.size() - 1), argv.data());
}

int fuzz_rebuild(const uint8_t* data, size_t size, uint8_t control) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<PlainList> list = read_plain_list(text);
    // A data file of the size the list needs (when that is small), one block a number.
    const uint64_t blocks = list && list->data <= 64 ? list->data : 1;
    std::string plain(blocks * kBlock, '\0');
    for (uint64_t b = 0; b < blocks; ++b) plain[b * kBlock + b % kBlock] = static_cast<char>(b + 1);
    if (control & 0x40) plain += 'x';
    const std::string dataName = control & 0x20 ? "d.dat.br" : "d.dat";
    fuzz::Scratch s;
    s.write("l.list", text);
    s.write(dataName, control & 0x20 ? brotli_compress(plain) : plain);
    const std::vector<std::string> before = s.entries();
    const int rc = run_main(s, {"--rebuild", s / "l.list", s / dataName, s / "out.img"});

    const bool sound = list && plain.size() == list->data * kBlock;
    std::string got;
    if (rc != 0) {
        fuzz::require(rc == 1, "a failed rebuild gave another status than 1");
        fuzz::require(!sound || list->total > 512, "a sound list and data file were refused");
        fuzz::require(s.entries() == before, "a failed rebuild changed the scratch directory");
        return 0;
    }
    fuzz::require(sound, "a broken list or data file was accepted");
    if (list->total > 512) return 0;  // a large image of holes: its size was the point
    fuzz::require(fuzz::read_file(s / "out.img", &got), "the rebuilt image cannot be read");
    std::string expected(list->total * kBlock, '\0');
    uint64_t from = 0;
    for (const auto& r : list->ranges) {
        expected.replace(r.first * kBlock, (r.second - r.first) * kBlock, plain, from, (r.second - r.first) * kBlock);
        from += (r.second - r.first) * kBlock;
    }
    fuzz::require(got == expected, "the rebuilt image is wrong");
    return 0;
}

// The image the input describes (bits 0 and 1 of the control byte).
std::string make_image(const uint8_t* data, size_t size, uint8_t control) {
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
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    if (control & 0x80) return fuzz_rebuild(data + 1, size - 1, control);
    std::string img = make_image(data, size, control);
    std::string file = img;  // what in.img holds
    bool sound = true;
    if (control & 0x10) {
        std::vector<size_t> structure;
        file = make_sparse(img, control & 0x40 ? 1024 : kBlock, &structure);
        // The last input bytes, in pairs, overwrite header bytes: (which, value).
        for (size_t i = size - 1; (control & 0x20) && i >= 3 && i + 8 >= size; i -= 2) {
            file[structure[data[i - 1] % structure.size()]] = static_cast<char>(data[i]);
        }
        bool tooLarge = false;
        const std::optional<std::string> expanded =
            get32(file, 0) == 0xED26FF3Au ? expand_sparse(file, &tooLarge) : std::optional<std::string>(file);
        if (tooLarge) return 0;
        sound = expanded.has_value();
        img = expanded.value_or("");
    }
    const bool valid = sound && img.size() >= 1082 && img[1080] == '\x53' && img[1081] == '\xEF';

    fuzz::Scratch s;
    if (control & 0x10) {
        s.write("in.img", file);
    } else {
        write_image(s, img, (control & 4) != 0);
    }
    const std::string oldData = "old data file", oldList = "old list file";
    if (control & 8) {
        s.write("o.dat", oldData);
        s.write("o.list", oldList);
    }
    const std::vector<std::string> before = s.entries();
    const std::string dat = s / "o.dat", list = s / "o.list";
    const int rc = run_main(s, {s / "in.img", dat, list});

    std::string got;
    if (!valid) {
        fuzz::require(rc == 1, "an unsound image or one without the ext4 magic was accepted");
        fuzz::require(s.entries() == before, "a failed run changed the scratch directory");
        if (control & 8) {
            fuzz::require(fuzz::read_file(dat, &got) && got == oldData, "a failed run changed the data file");
            fuzz::require(fuzz::read_file(list, &got) && got == oldList, "a failed run changed the list file");
        }
        return 0;
    }
    fuzz::require(rc == 0, "a sound image with the ext4 magic failed");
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
