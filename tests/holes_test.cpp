// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Files with holes cost what their data costs, and give exactly what their dense copies give: the
// packer's image, the check's verdict and the unpacker's item files are the same byte for byte
// for a source (or image) with holes and for its copy made with cp --sparse=never, and the holes
// stay holes (an output that cannot keep them gets the zeros). A payload of more than 4 GiB holding
// a few MiB packs, checks and unpacks in a moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "image/crc32_img.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct Piece {
    uint64_t offset;
    std::string bytes;
};

// A new file of `size` bytes holding the pieces; everything else is a hole.
void make_holey(const std::string& path, const std::vector<Piece>& pieces, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto& p : pieces) {
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
                  static_cast<ssize_t>(p.bytes.size()));
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

uint64_t allocated(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t size_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_size);
}

bool same_bytes(const std::string& a, const std::string& b) { return sh("cmp '" + a + "' '" + b + "'").status == 0; }

void dense_copy(const std::string& from, const std::string& to) {
    ASSERT_EQ(sh("cp --sparse=never '" + from + "' '" + to + "'").status, 0);
    ASSERT_GE(allocated(to), size_of(to) / 4096 * 4096) << "the copy is not dense";
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Holes, PackCheckAndUnpackGiveWhatTheDenseCopyGives) {
    TempDir dir;
    for (const char* d : {"holey", "dense", "outH", "outD"}) fs::create_directories(dir / d);
    // rootfs: a hole first (the sparse probe sees zeros), data at odd offsets and of odd lengths,
    // written zeros, and a hole at the end. vendor: a sparse image header, then holes, ending in a
    // hole at a length that is not a multiple of 4.
    make_holey(dir / "holey/rootfs.img",
               {{3 * MiB + 1000, random_bytes(3 * MiB / 2, 1)},
                {10 * MiB, std::string(8192, '\0')},
                {16 * MiB + 17, random_bytes(100001, 2)}},
               24 * MiB + 5);
    make_holey(dir / "holey/vendor.img", {{0, sparse_header() + random_bytes(8000, 3)}, {2 * MiB, "x"}}, 6 * MiB + 3);
    write_file(dir / "holey/boot.bin", random_bytes(12345, 4));
    for (const char* f : {"rootfs.img", "vendor.img", "boot.bin"}) {
        dense_copy(dir / (std::string("holey/") + f), dir / (std::string("dense/") + f));
    }
    ASSERT_LT(allocated(dir / "holey/rootfs.img"), 4 * MiB) << "the scratch file system keeps no holes";
    // Both lists, and the holey file named again in the verify list: its digest covers the holes.
    write_file(dir / "image.cfg", "[LIST_NORMAL]\n" + cfg_line("rootfs.img", "ROOTFS", "system") +
                                      cfg_line("boot.bin", "KERNEL", "boot") + "[LIST_VERIFY]\n" +
                                      cfg_line("vendor.img", "VENDOR", "vendor") +
                                      cfg_line("rootfs.img", "SIGNED", "system"));

    // -r: the same image from holey and from dense sources.
    RunResult ph = run({kFwpack, "-r", dir / "image.cfg", dir / "holey/", dir / "holey.img"});
    RunResult pd = run({kFwpack, "-r", dir / "image.cfg", dir / "dense/", dir / "dense.img"});
    ASSERT_EQ(ph.status, 0) << ph.out << ph.err;
    ASSERT_EQ(pd.status, 0) << pd.out << pd.err;
    EXPECT_EQ(ph.err, pd.err);
    EXPECT_TRUE(same_bytes(dir / "holey.img", dir / "dense.img"));
    const std::string head = read_file(dir / "dense.img").substr(0, 64 + 6 * 128);
    EXPECT_EQ(le32(head, 64 + 4), 0u);              // rootfs starts with a hole: not sparse
    EXPECT_EQ(le32(head, 64 + 2 * 128 + 4), 254u);  // vendor starts with the header, then holes
    EXPECT_EQ(read_file(dir / "dense.img").substr(le64(head, 64 + 5 * 128 + 16), 48),
              sha1sum_record_of_file(dir / "dense/rootfs.img"));
    // The holes of the sources are holes of the image.
    EXPECT_LT(allocated(dir / "holey.img"), 4 * MiB);

    // -c: the same verdict on the image with holes and on a dense copy of it.
    dense_copy(dir / "holey.img", dir / "holey-dense.img");
    RunResult ch = run({kFwpack, "-c", dir / "holey.img"});
    RunResult cd = run({kFwpack, "-c", dir / "holey-dense.img"});
    EXPECT_EQ(ch.status, 0) << ch.err;
    EXPECT_EQ(ch.out, cd.out);
    EXPECT_EQ(ch.err, cd.err);

    // -d: the same item files, and the image's holes stay holes in them.
    RunResult uh = run({kFwpack, "-d", dir / "holey.img", dir / "outH"});
    RunResult ud = run({kFwpack, "-d", dir / "holey-dense.img", dir / "outD"});
    ASSERT_EQ(uh.status, 0) << uh.err;
    ASSERT_EQ(ud.status, 0) << ud.err;
    EXPECT_EQ(uh.out, ud.out);
    EXPECT_EQ(uh.err, ud.err);
    const std::vector<std::string> names = names_in(dir / "outH");
    EXPECT_EQ(names, (std::vector<std::string>{"boot.KERNEL", "image.cfg", "system.ROOTFS", "vendor.VENDOR"}));
    EXPECT_EQ(names_in(dir / "outD"), names);
    for (const auto& n : names) EXPECT_TRUE(same_bytes(dir / ("outH/" + n), dir / ("outD/" + n))) << n;
    EXPECT_TRUE(same_bytes(dir / "outH/system.ROOTFS", dir / "dense/rootfs.img"));
    EXPECT_TRUE(same_bytes(dir / "outH/vendor.VENDOR", dir / "dense/vendor.img"));
    EXPECT_LT(allocated(dir / "outH/system.ROOTFS"), 4 * MiB);
    EXPECT_LT(allocated(dir / "outH/vendor.VENDOR"), MiB);
    EXPECT_EQ(size_of(dir / "outH/vendor.VENDOR"), 6 * MiB + 3);
}

// An output that cannot hold holes (standard output, a pipe here) gets the zeros written.
TEST(Holes, AnOutputThatCannotKeepHolesGetsTheZeros) {
    TempDir dir;
    fs::create_directories(dir / "src");
    make_holey(dir / "src/a.img", {{MiB, random_bytes(5000, 5)}}, 3 * MiB + 1);
    write_file(dir / "image.cfg", "[LIST_NORMAL]\n" + cfg_line("a.img", "A", "a"));
    ASSERT_EQ(run({kFwpack, "-r", dir / "image.cfg", dir / "src/", dir / "a.bin"}).status, 0);
    RunResult r = sh("'" + kFwpack + "' -x a.bin A a - | cat > copy", dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(dir / "copy", dir / "src/a.img"));
}

// Walks the data extents of a file as the kernel reports them: [start, end) pairs.
std::vector<std::pair<uint64_t, uint64_t>> extents_of(int fd, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (off_t pos = 0; static_cast<uint64_t>(pos) < size;) {
        const off_t d = lseek(fd, pos, SEEK_DATA);
        if (d < 0) break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        if (h < 0 || static_cast<uint64_t>(h) > size) h = static_cast<off_t>(size);
        out.push_back({static_cast<uint64_t>(d), static_cast<uint64_t>(h)});
        pos = h;
    }
    return out;
}

// True when two files of equal size have the same bytes, reading only where one of them has data
// (where both have holes both read as zeros).
bool same_sparse_bytes(const std::string& a, const std::string& b) {
    const uint64_t size = size_of(a);
    if (size != size_of(b)) return false;
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    if (same) {
        auto extents = extents_of(fa, size);
        const auto more = extents_of(fb, size);
        extents.insert(extents.end(), more.begin(), more.end());
        std::string x(MiB, '\0'), y(MiB, '\0');
        for (const auto& [start, end] : extents) {
            for (uint64_t at = start; same && at < end; at += MiB) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(MiB, end - at));
                same = pread(fa, x.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
                       pread(fb, y.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
                       x.compare(0, n, y, 0, n) == 0;
            }
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

TEST(Holes, APayloadOverFourGiBWithLittleDataCostsItsData) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "out");
    const uint64_t size = (4ull << 30) + 3 * MiB + 1;
    // clang-format off
    const std::vector<Piece> pieces = {
        {0, random_bytes(MiB, 6)}, {(4ull << 30) + MiB + 5, random_bytes(300000, 7)}, {size - 10, "last bytes"}};
    make_holey(dir / "src/system.img", pieces, size);
    write_file(dir / "src/app.bin", "app");
    write_file(dir / "image.cfg", "[LIST_NORMAL]\n" + cfg_line("system.img", "ROOTFS", "system") +
                                      "[LIST_VERIFY]\n" + cfg_line("app.bin", "APP", "app"));
    const std::string image = dir / "image.bin";
    RunResult p = run({kFwpack, "-r", dir / "image.cfg", dir / "src/", image});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const uint64_t data = MiB + 300000 + 10;
    EXPECT_LT(allocated(image), data + MiB) << "the image's holes were written out";

    // The seal, computed by the independent oracle: header and table, then the payload's pieces
    // and the zero runs between them.
    std::string head(64 + 3 * 128, '\0');
    {
        const int fd = open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        close(fd);
    }
    // clang-format on
    const uint64_t at = le64(head, 64 + 16);
    ASSERT_EQ(at, head.size());
    ASSERT_EQ(le64(head, 64 + 24), size);
    uint32_t reg = reference_crc(0xFFFFFFFFu, head.data() + 4, head.size() - 4);
    uint64_t pos = 0;
    for (const auto& piece : pieces) {
        reg = reference_crc_zeros(reg, piece.offset - pos);
        reg = reference_crc(reg, piece.bytes.data(), piece.bytes.size());
        pos = piece.offset + piece.bytes.size();
    }
    const uint64_t appAt = (at + size + 3) & ~3ull;
    reg = reference_crc_zeros(reg, appAt - (at + size));
    reg = reference_crc(reg, "app\0", 4);  // and one byte to the record's aligned offset
    const std::string record = sha1sum_record_of_file(dir / "src/app.bin");
    reg = reference_crc(reg, record.data(), record.size());
    EXPECT_EQ(le32(head, 0), reg);

    RunResult c = run({kFwpack, "-c", image});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("the image check ok!\n"), std::string::npos);

    RunResult u = run({kFwpack, "-d", image, dir / "out"});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(size_of(dir / "out/system.ROOTFS"), size);
    EXPECT_LT(allocated(dir / "out/system.ROOTFS"), data + MiB) << "the item file's holes were written out";
    EXPECT_TRUE(same_sparse_bytes(dir / "out/system.ROOTFS", dir / "src/system.img"));

    // A byte set in the middle of the long hole is seen by the check.
    ASSERT_EQ(sh("printf '\\001' | dd of='" + image + "' bs=1 seek=" + std::to_string(at + (2ull << 30)) +
                 " conv=notrunc status=none")
                  .status,
              0);
    c = run({kFwpack, "-c", image});
    EXPECT_EQ(c.status, 255);
    EXPECT_NE(c.err.find("crc check fail !!! \n"), std::string::npos);
}

// The check shares the data of a long span out among a few threads: with the data in uneven
// lumps between long holes, every cut falls somewhere else (inside data, at odd offsets), and the
// joined checksum is still the checksum of the bytes.
TEST(Holes, TheCheckSumsUnevenDataInParallelSegments) {
    TempDir dir;
    const std::string path = dir / "lumps.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct Lump {
        uint64_t offset, length;
    };
    const uint64_t size = (5ull << 30) + 7;
    // clang-format off
    const std::vector<Lump> lumps = {
        {0, 100 * MiB}, {(2ull << 30) + 3, 1}, {(3ull << 30) + 5, 60 * MiB + 9}, {size - 100 * MiB, 100 * MiB}};
    const std::string block = random_bytes(MiB, 8);
    uint32_t reg = 0xFFFFFFFFu;  // the expected checksum from offset 4
    uint64_t pos = 4;
    for (const Lump& l : lumps) {
        reg = reference_crc_zeros(reg, l.offset > pos ? l.offset - pos : 0);
        for (uint64_t done = 0; done < l.length;) {
            std::string piece = block.substr(0, static_cast<size_t>(std::min<uint64_t>(MiB, l.length - done)));
            if (piece.size() >= 8) put_le64(piece, 0, l.offset + done);  // every MiB differs
            ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(l.offset + done)),
                      static_cast<ssize_t>(piece.size()));
            const size_t skip = l.offset + done < 4 ? static_cast<size_t>(4 - l.offset - done) : 0;
            reg = crc32(reg, piece.data() + skip, piece.size() - skip);
            done += piece.size();
        }
        pos = l.offset + l.length;
    }
    // clang-format on
    ASSERT_EQ(pos, size);
    close(fd);
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    uint32_t got = 0;
    EXPECT_FALSE(image_file_crc(in, 4, path, &got));
    EXPECT_EQ(got, reg);
    close(in);
}

}  // namespace
