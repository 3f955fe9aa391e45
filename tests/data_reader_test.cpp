// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The data-range walker on files with holes in every place, dense files, empty files, walks that
// start and end inside ranges, offsets past 4 GiB, and descriptors that cannot report holes; and
// pread_full at and past the end of a file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/data_reader.h"
#include "test_util.h"

using namespace testutil;

namespace {

constexpr uint64_t K = 64 << 10;  // a multiple of any file system block size

struct Piece {
    uint64_t offset;
    std::string bytes;
};

struct Range {
    uint64_t offset, length;
    bool data;
    bool operator==(const Range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << (r.data ? "data[" : "hole[") << r.offset << ", " << r.offset + r.length << ")";
}

// Writes the pieces into a new file of `size` bytes; everything else is a hole.
int make_file(const std::string& path, const std::vector<Piece>& pieces, uint64_t size) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    for (const auto& p : pieces) {
        EXPECT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
                  static_cast<ssize_t>(p.bytes.size()));
    }
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    return fd;
}

std::vector<Range> walk(int fd, uint64_t end, uint64_t start) {
    std::vector<Range> out;
    DataRanges ranges(fd, end, start);
    FileRange r;
    while (ranges.next(r)) {
        out.push_back({r.offset, r.length, r.data});
        if (out.size() > 1000) break;  // a walk that does not advance
    }
    return out;
}

// True when the file system of the scratch directory reports holes at all.
bool reports_holes(const TempDir& dir) {
    const int fd = make_file(dir / "probe", {{K, "x"}}, 2 * K);
    const bool holes = lseek(fd, 0, SEEK_HOLE) == 0;
    close(fd);
    return holes;
}

TEST(DataRanges, WalksHolesAndDataExactly) {
    TempDir dir;
    if (!reports_holes(dir)) GTEST_SKIP() << "the scratch file system does not report holes";
    const std::string a = random_bytes(2 * K, 1), b = random_bytes(K, 2), tail = random_bytes(5 * K + 123, 3);
    // Holes at the start, in the middle and at the end; zeros that were written are data.
    const std::vector<Piece> holey = {{2 * K, a}, {6 * K, b}, {8 * K, std::string(K, '\0')}};
    const uint64_t holeySize = 12 * K;
    const uint64_t big = 5ull << 30;

    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        uint64_t size, start, end;
        std::vector<Range> expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"holes at start, middle and end", holey, holeySize, 0, holeySize,
         {{0, 2 * K, false}, {2 * K, 2 * K, true}, {4 * K, 2 * K, false}, {6 * K, K, true}, {7 * K, K, false},
          {8 * K, K, true}, {9 * K, 3 * K, false}}},
        {"no holes, length not a block multiple", {{0, tail}}, tail.size(), 0, tail.size(),
         {{0, tail.size(), true}}},
        {"empty file", {}, 0, 0, 0, {}},
        {"start inside a hole", holey, holeySize, K + 7, 5 * K,
         {{K + 7, K - 7, false}, {2 * K, 2 * K, true}, {4 * K, K, false}}},
        {"start inside data", holey, holeySize, 3 * K + 5, holeySize,
         {{3 * K + 5, K - 5, true}, {4 * K, 2 * K, false}, {6 * K, K, true}, {7 * K, K, false}, {8 * K, K, true},
          {9 * K, 3 * K, false}}},
        {"end inside data", holey, holeySize, 0, 3 * K + 1, {{0, 2 * K, false}, {2 * K, K + 1, true}}},
        {"end inside a hole", holey, holeySize, 0, 5 * K, {{0, 2 * K, false}, {2 * K, 2 * K, true}, {4 * K, K, false}}},
        {"start and end inside one data range", holey, holeySize, 2 * K + 3, 3 * K, {{2 * K + 3, K - 3, true}}},
        {"start at the end", holey, holeySize, holeySize, holeySize, {}},
        {"a hole of 5 GiB, then data", {{big, b}}, big + K, 0, big + K, {{0, big, false}, {big, K, true}}},
        {"from inside the 5 GiB hole", {{big, b}}, big + 2 * K, big - 3, big + 2 * K,
         {{big - 3, 3, false}, {big, K, true}, {big + K, K, false}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "file";
        const int fd = make_file(path, c.pieces, c.size);
        const std::vector<Range> got = walk(fd, c.end, c.start);
        EXPECT_EQ(got, c.expected);
        // Whatever the ranges, they hold the file's bytes: holes read as zeros.
        for (const Range& r : got) {
            if (r.length > 4 * K) continue;  // the 5 GiB hole is not read
            std::string bytes(r.length, '\1');
            ASSERT_EQ(pread_full(fd, bytes.data(), bytes.size(), r.offset), static_cast<ssize_t>(r.length));
            if (!r.data) {
                EXPECT_EQ(bytes, std::string(r.length, '\0')) << r;
            }
            for (const Piece& p : c.pieces) {
                if (p.offset <= r.offset && r.offset + r.length <= p.offset + p.bytes.size()) {
                    EXPECT_TRUE(bytes == p.bytes.substr(r.offset - p.offset, r.length)) << r;
                }
            }
        }
        close(fd);
    }
}

// A descriptor that cannot say where holes are (a pipe) is one data range, to be read plainly.
TEST(DataRanges, WithoutHoleReportsEverythingIsData) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(walk(fds[0], 10 * K, 0), (std::vector<Range>{{0, 10 * K, true}}));
    EXPECT_EQ(walk(fds[0], 10 * K, 3), (std::vector<Range>{{3, 10 * K - 3, true}}));
    close(fds[0]);
    close(fds[1]);
}

TEST(DataRanges, PreadFullStopsOnlyAtTheEndOfTheFile) {
    TempDir dir;
    const std::string bytes = random_bytes(3 * K + 11, 4);
    write_file(dir / "f", bytes);
    const int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buf(4 * K, '\0');
    EXPECT_EQ(pread_full(fd, buf.data(), buf.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(buf.substr(0, bytes.size()) == bytes);
    EXPECT_EQ(pread_full(fd, buf.data(), 100, 3 * K), 11);
    EXPECT_EQ(pread_full(fd, buf.data(), 100, bytes.size()), 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(pread_full(fd, buf.data(), 100, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------------------------------------
// DataReader, with and without reading ahead.

constexpr uint64_t kB = DataReader::kBlock;

struct Seen {
    bool data;
    uint64_t offset, length;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

struct Outcome {
    std::vector<Seen> seen;
    bool ok;
    ReadFailure::Kind failure;
    size_t threads = 0;  // the most threads of this process while a piece was handed out
    bool operator==(const Outcome& o) const { return seen == o.seen && ok == o.ok && failure == o.failure; }
};

size_t threads_now() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : testutil::fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Every piece the reader hands out, with its bytes; the callback stops the read at piece `stopAt`.
Outcome read_all(int fd, uint64_t begin, uint64_t end, uint64_t align, bool ahead, int stopAt = -1) {
    DataReader reader;
    EXPECT_TRUE(reader.ok());
    reader.set_read_ahead(ahead);
    Outcome o;
    auto onData = [&](uint64_t at, uint8_t* bytes, size_t n) {
        o.seen.push_back({true, at, n, std::string(reinterpret_cast<char*>(bytes), n)});
        o.threads = std::max(o.threads, threads_now());
        std::memset(bytes, 0xEE, n);  // the caller may change them: the next piece is not affected
        return static_cast<int>(o.seen.size()) != stopAt;
    };
    auto onHole = [&](uint64_t at, uint64_t n) {
        o.seen.push_back({false, at, n, ""});
        return static_cast<int>(o.seen.size()) != stopAt;
    };
    o.ok = reader.read(fd, begin, end, onData, onHole, align);
    o.failure = reader.failure().kind;
    return o;
}

TEST(DataReader, ReadingAheadHandsOutTheSamePiecesAndFailures) {
    TempDir dir;
    // Stretches long enough to be read ahead (16 blocks and more) and one too short for it.
    const std::string dense = random_bytes(20 * kB + 123, 21);
    write_file(dir / "dense", dense);
    const int denseFd = open((dir / "dense").c_str(), O_RDONLY);
    const int holesFd =
        make_file(dir / "holes", {{0, random_bytes(17 * kB + 5, 22)}, {20 * kB, random_bytes(3 * kB, 23)}}, 24 * kB);
    ASSERT_GE(denseFd, 0);
    struct Case {
        const char* name;
        int fd;
        uint64_t begin, end, align;
        int stopAt;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a dense file", denseFd, 0, dense.size(), 1, -1},
        {"from an odd offset", denseFd, 40, dense.size(), 1, -1},
        {"one piece only", denseFd, 0, kB, 1, -1},
        {"data, holes and aligned ranges", holesFd, 0, 24 * kB, 4096, -1},
        {"stopped by the caller at its third piece", denseFd, 0, dense.size(), 1, 3},
        {"stopped at the first piece", holesFd, 0, 24 * kB, 1, 1},
        {"a stretch past the end of the file", denseFd, 0, 25 * kB, 1, -1},
        {"stopped at the hole past the end", denseFd, 0, 25 * kB, 1, 22},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome plain = read_all(c.fd, c.begin, c.end, c.align, false, c.stopAt);
        EXPECT_FALSE(plain.seen.empty());
        EXPECT_EQ(read_all(c.fd, c.begin, c.end, c.align, true, c.stopAt), plain);
    }
    // What the plain reads say, so that agreeing with them means something.
    const Outcome whole = read_all(denseFd, 0, dense.size(), 1, true);
    std::string joined;
    for (const Seen& p : whole.seen) joined += p.bytes;
    EXPECT_TRUE(whole.ok && joined == dense);
    // Past its end a file reads as a hole (its size is checked apart).
    const Outcome past = read_all(denseFd, 0, 25 * kB, 1, true);
    EXPECT_TRUE(past.ok);
    ASSERT_FALSE(past.seen.empty());
    EXPECT_EQ(past.seen.back(), (Seen{false, dense.size(), 25 * kB - dense.size(), ""}));
    // The long stretch was read ahead (a thread of the reader's own was there), the short one not.
    EXPECT_GT(whole.threads, read_all(denseFd, 0, dense.size(), 1, false).threads);
    EXPECT_EQ(read_all(denseFd, 0, kB, 1, true).threads, read_all(denseFd, 0, kB, 1, false).threads);
    close(denseFd);
    close(holesFd);
}

// A file cut while it is read ahead: the pieces read before the cut may still come, but the read
// or the size check after it fails.
TEST(DataReader, ReadingAheadSeesAFileThatShrank) {
    TempDir dir;
    write_file(dir / "f", random_bytes(20 * kB, 24));
    const int fd = open((dir / "f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    DataReader reader;
    reader.set_read_ahead(true);
    int pieces = 0;
    auto onData = [&](uint64_t, uint8_t*, size_t) {
        if (++pieces == 1) {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(2 * kB + 7)), 0);
        }
        return true;
    };
    auto onHole = [](uint64_t, uint64_t) { return true; };
    const bool read = reader.read(fd, 0, 20 * kB, onData, onHole) && reader.check_size(fd, 20 * kB);
    EXPECT_FALSE(read);
    EXPECT_TRUE(reader.failure().kind == ReadFailure::ended_early || reader.failure().kind == ReadFailure::changed_size)
        << reader.failure().text();
    close(fd);
}

}  // namespace
