// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Delta images, run as a user runs them: a table of image pairs, each made into a delta, listed,
// applied and compared byte for byte with the new image (which -v then passes); the signature of
// the new image verifies what apply made; apply holds no more memory than the delta declares; and
// what is refused, each with its status and with no output left: another base, every truncation
// of a small delta, a flipped bit in each of its regions, a delta that needs more memory than
// allowed, an output that is one of the inputs, and matched pieces whose runs, frames or memory
// are not what they say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "fwpack/delta.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

constexpr uint64_t MiB = 1 << 20;

RunResult fw(std::vector<std::string> args) {
    args.insert(args.begin(), kFwpack);
    return run(args);
}

// One payload of an image: its bytes, or for a sparse one a file of `size` bytes that holds them
// at `at` and is a hole elsewhere.
struct Payload {
    Payload(std::string m, std::string s, std::string d, bool v = false, uint64_t sz = 0, uint64_t a = 0,
            std::string f = "")
        : main(std::move(m)), sub(std::move(s)), data(std::move(d)), verify(v), size(sz), at(a), file(std::move(f)) {}
    std::string main, sub, data;
    bool verify;
    uint64_t size, at;  // sparse when size > 0
    std::string file;   // the source file's name; the sub type when empty
};

void write_payload(const std::string& path, const Payload& p) {
    if (p.size == 0) return write_file(path, p.data);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, p.data.data(), p.data.size(), static_cast<off_t>(p.at)), static_cast<ssize_t>(p.data.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(p.size)), 0);
    close(fd);
}

// Packs the payloads with fwpack -r into `image`.
void pack(const TempDir& dir, const std::string& image, const std::vector<Payload>& items) {
    const std::string src = dir / (image + ".src");
    fs::create_directories(src);
    std::string normal = "[LIST_NORMAL]\n", verify = "[LIST_VERIFY]\n";
    for (const Payload& p : items) {
        const std::string file = p.file.empty() ? p.sub : p.file;
        write_payload(src + "/" + file, p);
        (p.verify ? verify : normal) +=
            "file=\"" + file + "\"\t\tmain_type=\"" + p.main + "\"\t\tsub_type=\"" + p.sub + "\"\n";
    }
    write_file(src + ".cfg", normal + verify);
    const RunResult r = fw({"-r", src + ".cfg", src + "/", dir / image});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A program's code: pseudo-instructions of 12 bytes and a 4-byte address, every 16 bytes.
std::string program(size_t size, uint32_t seed) {
    std::string code = random_bytes(size, seed);
    for (size_t at = 12; at + 4 <= size; at += 16) put_le32(code, at, static_cast<uint32_t>(at * 3));
    return code;
}

// The same program rebuilt: 100 bytes of new code at 5000 move what follows, and every address
// changes, so no 4096-byte block and no run of more than 12 bytes stays the same.
std::string rebuilt(std::string code) {
    for (size_t at = 12; at + 4 <= code.size(); at += 16) put_le32(code, at, le32(code, at) + 0x1234);
    code.insert(5000, random_bytes(100, 77));
    return code;
}

// A root file system's blocks: `count` blocks of 4096 random bytes.
std::string blocks(size_t count, uint32_t seed) { return random_bytes(count * 4096, seed); }

// The same blocks, a few moved and a few changed, as a new release of a file system has them.
std::string next_release(std::string fs) {
    fs.replace(0, 4096, fs.substr(40 * 4096, 4096));  // a block moved
    fs[20 * 4096 + 17] ^= 1;                          // a file changed in place
    fs.replace(30 * 4096, 8192, random_bytes(8192, 99));
    return fs;
}

struct Pair {
    const char* name;
    std::vector<Payload> base, next;
    std::vector<std::string> made;  // the word of each item of the new image, in table order
    uint64_t maxDelta = 0;          // the most bytes its delta may take; 0 for no bound
};
void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

const std::string kKernel = random_bytes(300000, 1), kRoot = blocks(64, 2), kConfig = "mode=1\nlevel=3\n";
const std::string kProgram = program(300000, 4);

std::vector<Pair> pairs() {
    std::string kernel2 = kKernel;
    kernel2.replace(1000, 50, random_bytes(50, 7));
    const std::vector<Payload> base = {
        {"KERNEL", "boot", kKernel}, {"ROOTFS", "system", kRoot}, {"CONFIG", "settings", kConfig, true}};
    return {
        {"same_image", base, base, {"kept", "kept", "kept", "kept"}, kRoot.size() / 10},
        {"one_item_changed",
         base,
         {{"KERNEL", "boot", kernel2}, base[1], base[2]},
         {"patched", "kept", "kept", "kept"}},
        {"file_system_blocks_reused",
         base,
         {base[0], {"ROOTFS", "system", next_release(kRoot)}, base[2]},
         {"kept", "patched", "kept", "kept"},
         kRoot.size() / 10},
        // Differences from the old program, mostly zero, store it in a few per cent of its size.
        {"program_rebuilt",
         {{"KERNEL", "boot", kProgram}, base[2]},
         {{"KERNEL", "boot", rebuilt(kProgram)}, base[2]},
         {"patched", "kept", "kept"},
         kProgram.size() / 20},
        // A file of a file system that grew by less than a block: its old blocks, matched.
        {"file_moved_within_a_block",
         {{"ROOTFS", "system", kRoot}},
         {{"ROOTFS", "system", kRoot.substr(0, 10 * 4096) + "grown" + kRoot.substr(10 * 4096, 30 * 4096)}},
         {"patched"},
         4096},
        {"item_added",
         base,
         {base[0], base[1], {"VENDOR", "extra", random_bytes(5000, 3)}, base[2]},
         {"kept", "kept", "whole", "kept", "kept"}},
        {"item_removed", base, {base[0], base[2]}, {"kept", "kept", "kept"}},
        {"renamed_types",
         base,
         {{"KERNEL", "main", kKernel, false, 0, 0, "k"}, {"ROOTFS", "vendor", kRoot}, base[2]},
         {"kept", "kept", "kept", "kept"}},
        {"shared_data",
         base,
         {base[0],
          {"KERNEL", "recovery", kernel2, false, 0, 0, "k2"},
          {"KERNEL", "backup", kernel2, false, 0, 0, "k2"},
          base[2]},
         {"kept", "whole", "whole", "kept", "kept"}},
        {"empty_items",
         {{"KERNEL", "boot", ""}, base[1], {"CONFIG", "settings", "", true}},
         {{"KERNEL", "boot", ""}, {"ROOTFS", "system", kRoot.substr(0, 5000)}, {"CONFIG", "settings", "", true}},
         {"whole", "patched", "whole", "kept"}},
        {"sparse_items",
         {{"ROOTFS", "system", kRoot, false, 64 * MiB, 8 * MiB, ""}},
         {{"ROOTFS", "system", next_release(kRoot), false, 64 * MiB, 8 * MiB, ""}},
         {"patched"}},
    };
}

class DeltaRoundTrip : public ::testing::TestWithParam<Pair> {};

TEST_P(DeltaRoundTrip, ApplyMakesTheNewImageByteForByte) {
    const Pair& p = GetParam();
    TempDir dir;
    pack(dir, "old.img", p.base);
    pack(dir, "new.img", p.next);
    const RunResult made = fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"});
    ASSERT_EQ(made.status, 0) << made.err;

    const RunResult listed = fw({"-l", dir / "d.fwd"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> words;
    std::istringstream lines(listed.out);
    std::string line;
    std::getline(lines, line);  // what the delta makes
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line) && line.find(" items; ") == std::string::npos &&
           line.find(" item; ") == std::string::npos) {
        std::istringstream cells(line);
        std::string id, main, sub, size, word;
        cells >> id >> main >> sub >> size >> word;
        words.push_back(word);
    }
    EXPECT_EQ(words, p.made) << listed.out;

    const RunResult applied = fw({"--apply-delta", dir / "old.img", dir / "d.fwd", dir / "out.img"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read_file(dir / "out.img"), read_file(dir / "new.img"));
    EXPECT_EQ(fw({"-v", dir / "out.img"}).status, 0);
    // Nothing a base already holds is stored again: a delta of an image with itself is its index.
    if (p.maxDelta) {
        EXPECT_LT(fs::file_size(dir / "d.fwd"), p.maxDelta) << listed.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, DeltaRoundTrip, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<Pair>& i) { return std::string(i.param.name); });

TEST(Delta, AnItemOfMoreThan4GiBStaysSparseAndSmall) {
    TempDir dir;
    const uint64_t size = 4 * 1024 * MiB + 12345;
    pack(dir, "old.img",
         {{"ROOTFS", "system", kRoot, false, size, 4 * 1024 * MiB - 8192, ""}, {"KERNEL", "boot", kKernel}});
    pack(dir, "new.img",
         {{"ROOTFS", "system", next_release(kRoot), false, size, 4 * 1024 * MiB - 8192, ""},
          {"KERNEL", "boot", kKernel}});
    ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"}).status, 0);
    EXPECT_LT(fs::file_size(dir / "d.fwd"), 64 * 1024u);
    const RunResult applied = fw({"--apply-delta", dir / "old.img", dir / "d.fwd", dir / "out.img"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(sh("cmp '" + dir / "out.img" + "' '" + dir / "new.img" + "'").status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "out.img").c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16 * MiB) << "the holes were written out";
}

TEST(Delta, TheNewImagesSignatureVerifiesWhatApplyMade) {
    TempDir dir;
    pack(dir, "old.img", {{"KERNEL", "boot", kKernel}, {"ROOTFS", "system", kRoot}});
    pack(dir, "new.img", {{"KERNEL", "boot", kKernel}, {"ROOTFS", "system", next_release(kRoot)}});
    ASSERT_EQ(fw({"--keygen", dir / "k.pem", dir / "k.pub"}).status, 0);
    ASSERT_EQ(fw({"--sign", dir / "new.img", dir / "k.pem"}).status, 0);
    ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"}).status, 0);
    ASSERT_EQ(fw({"--apply-delta", dir / "old.img", dir / "d.fwd", dir / "out.img"}).status, 0);
    const RunResult r = fw({"--verify-sig", dir / "out.img", dir / "k.pub", "--sig", dir / "new.img.sig"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---------------------------------------------------------------------------------------------
// Refusals.

struct Refusals : ::testing::Test {
    TempDir dir;
    std::string delta;
    void SetUp() override {
        std::string kernel2 = kKernel.substr(0, 20000);
        kernel2[100] ^= 1;
        pack(dir, "old.img", {{"KERNEL", "boot", kKernel.substr(0, 20000)}, {"CONFIG", "settings", kConfig, true}});
        pack(dir, "new.img", {{"KERNEL", "boot", kernel2}, {"CONFIG", "settings", "mode=2\n", true}});
        ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"}).status, 0);
        delta = read_file(dir / "d.fwd");
    }
    RunResult apply(const std::string& deltaPath, const std::string& out = "") {
        return fw({"--apply-delta", dir / "old.img", deltaPath, out.empty() ? dir / "out.img" : out});
    }
};

TEST_F(Refusals, AnotherBase) {
    const RunResult r = fw({"--apply-delta", dir / "new.img", dir / "d.fwd", dir / "out.img"});
    EXPECT_EQ(r.status, kDeltaStatusWrongBase);
    EXPECT_NE(r.err.find("not the base of delta"), std::string::npos) << r.err;
    write_file(dir / "junk", "not an image at all");
    EXPECT_EQ(fw({"--apply-delta", dir / "junk", dir / "d.fwd", dir / "out.img"}).status, kDeltaStatusWrongBase);
    EXPECT_FALSE(file_exists(dir / "out.img"));
}

TEST_F(Refusals, EveryTruncationIsDamaged) {
    // In process: the delta file's checks, for each length short of the whole.
    for (size_t n = 0; n < delta.size(); ++n) {
        write_file(dir / "cut.fwd", delta.substr(0, n));
        DeltaFile file;
        testing::internal::CaptureStderr();
        int status = file.open((dir / "cut.fwd").c_str(), kDeltaMemoryDefault);
        if (status == 0) status = file.check_body();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(status, kDeltaStatusDamaged) << "cut at " << n << ": " << err;
    }
    write_file(dir / "cut.fwd", delta.substr(0, delta.size() - 1));
    EXPECT_EQ(apply(dir / "cut.fwd").status, kDeltaStatusDamaged);
    EXPECT_FALSE(file_exists(dir / "out.img"));
}

TEST_F(Refusals, AFlippedBitInEachRegionIsDamaged) {
    const uint64_t headLength = le64(delta, 40), manifestLength = le64(delta, 48);
    const uint64_t pieces = le32(delta, 56) * 128ull, chunks = le32(delta, 60) * 32ull;
    const uint64_t index = 128, manifest = index + headLength, records = manifest + manifestLength;
    const uint64_t hashes = records + pieces, body = hashes + chunks;
    ASSERT_LT(body, delta.size());
    const struct {
        const char* region;
        uint64_t offset;
    } flips[] = {{"magic", 0},
                 {"sizes", 20},
                 {"memory", 33},
                 {"base manifest hash", 70},
                 {"index hash", 100},
                 {"new header", index + 3},
                 {"new table", index + 64 + 40},
                 {"manifest", manifest + 30},
                 {"piece record", records + 9},
                 {"chunk hash", hashes + 5},
                 {"body, first byte", body},
                 {"body, last byte", delta.size() - 1}};
    for (const auto& f : flips) {
        std::string bytes = delta;
        bytes[f.offset] ^= 0x10;
        write_file(dir / "flip.fwd", bytes);
        const RunResult r = apply(dir / "flip.fwd");
        EXPECT_EQ(r.status, kDeltaStatusDamaged) << f.region << ": " << r.err;
        // (Without its magic the file is not taken for a delta: -l then refuses it as an image.)
        if (f.offset != 0) {
            EXPECT_EQ(fw({"-l", dir / "flip.fwd"}).status, kDeltaStatusDamaged) << f.region;
        }
        EXPECT_FALSE(file_exists(dir / "out.img")) << f.region;
    }
}

TEST_F(Refusals, MoreMemoryThanAllowed) {
    pack(dir, "big.img", {{"KERNEL", "boot", random_bytes(3 * MiB, 5)}});
    ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "big.img", dir / "big.fwd"}).status, 0);
    const RunResult r = fw({"--apply-delta", dir / "old.img", dir / "big.fwd", dir / "out.img", "--memory", "1"});
    EXPECT_EQ(r.status, kDeltaStatusMemory) << r.err;
    EXPECT_NE(r.err.find("more than the 1048576 allowed"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir / "out.img"));
    EXPECT_EQ(fw({"--apply-delta", dir / "old.img", dir / "big.fwd", dir / "out.img", "--memory=64"}).status, 0);
    EXPECT_EQ(fw({"--apply-delta", dir / "old.img", dir / "big.fwd", dir / "out.img", "--memory", "0"}).status, 255);
}

TEST_F(Refusals, AnOutputThatIsAnInput) {
    const std::string oldBytes = read_file(dir / "old.img");
    ASSERT_EQ(link((dir / "old.img").c_str(), (dir / "hard.img").c_str()), 0);
    ASSERT_EQ(symlink((dir / "d.fwd").c_str(), (dir / "soft.fwd").c_str()), 0);
    for (const std::string& out : {dir / "old.img", dir / "hard.img", dir / "d.fwd", dir / "soft.fwd"}) {
        const RunResult r = apply(dir / "d.fwd", out);
        EXPECT_EQ(r.status, 255) << out;
        EXPECT_NE(r.err.find("the same file as"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir / "old.img"), oldBytes);
    EXPECT_EQ(read_file(dir / "d.fwd"), delta);
    EXPECT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "hard.img"}).status, 255);
    EXPECT_EQ(read_file(dir / "old.img"), oldBytes);
}

// The STORED column of an entry of a delta's listing.
uint64_t stored_of(const std::string& listing, const std::string& mainType) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string id, main, sub, size, word, stored;
        cells >> id >> main >> sub >> size >> word >> stored;
        if (main == mainType) return std::stoull(stored);
    }
    return UINT64_MAX;
}

TEST(Delta, AFileThatAnEarlierItemHoldsIsCopiedFromIt) {
    // The program is an item of its own and a file of the file system, in both images.
    const std::string next = rebuilt(kProgram);
    const auto image = [](const std::string& program) {
        return std::vector<Payload>{{"KERNEL", "boot", program},
                                    {"ROOTFS", "system", kRoot.substr(0, 3 * 4096) + program + kRoot}};
    };
    TempDir dir;
    pack(dir, "old.img", image(kProgram));
    pack(dir, "new.img", image(next));
    ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"}).status, 0);
    const RunResult listed = fw({"-l", dir / "d.fwd"});
    // Its blocks come from the new KERNEL item; only its last, partial block is stored again.
    EXPECT_LT(stored_of(listed.out, "ROOTFS"), stored_of(listed.out, "KERNEL") / 2) << listed.out;
    ASSERT_EQ(fw({"--apply-delta", dir / "old.img", dir / "d.fwd", dir / "out.img"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), read_file(dir / "new.img"));
}

TEST(Delta, ApplyHoldsNoMoreMemoryThanTheDeltaDeclares) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is no part of what a delta declares";
#endif
    if (!have_program("python3")) GTEST_SKIP() << "python3 not found";
    // A file system whose every block changed a little: its 16 MiB reference is held on apply.
    std::string next = blocks(4096, 8);
    const std::string base = next;
    for (size_t at = 100; at < next.size(); at += 4096) next[at] ^= 0x5A;
    TempDir dir;
    pack(dir, "old.img", {{"ROOTFS", "system", base}});
    pack(dir, "new.img", {{"ROOTFS", "system", next}});
    const RunResult made = fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"});
    ASSERT_EQ(made.status, 0) << made.err;
    const size_t at = made.out.find(" bytes of memory to apply");
    ASSERT_NE(at, std::string::npos) << made.out;
    const uint64_t declared = std::stoull(made.out.substr(made.out.rfind(' ', at - 1) + 1));
    const RunResult applied =
        sh("python3 -c 'import resource, subprocess, sys; "
           "sys.exit(1) if subprocess.run(sys.argv[1:]).returncode else "
           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' '" +
           kFwpack + "' --apply-delta '" + dir / "old.img" + "' '" + dir / "d.fwd" + "' '" + dir / "out.img" + "'");
    ASSERT_EQ(applied.status, 0) << applied.err;
    const uint64_t peak = std::stoull(applied.out.substr(applied.out.rfind('\n', applied.out.size() - 2) + 1)) * 1024;
    EXPECT_GT(declared, 16 * MiB);
    // Beside what the delta declares, the program itself: its code, its libraries, its stack.
    EXPECT_LE(peak, declared + 8 * MiB) << "declared " << declared;
    EXPECT_EQ(read_file(dir / "out.img"), read_file(dir / "new.img"));
}

// ---------------------------------------------------------------------------------------------
// Matched pieces made by hand: a delta of a changed 20000-byte item whose piece's stream is
// replaced, the delta written again with sound hashes, and applied.

std::string zstd_frame(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
}

std::string varint(uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    return out + static_cast<char>(v);
}

// A compact run: its kind, its length, and for a copy or an add the distance of its offset from
// where the previous one ended (zigzag).
std::string run_of(uint8_t kind, uint64_t length, int64_t distance = 0) {
    std::string r = std::string(1, static_cast<char>(kind)) + varint(length);
    if (kind == 1 || kind == 3)
        r += varint(distance >= 0 ? uint64_t(distance) << 1 : ((uint64_t(-(distance + 1))) << 1) | 1);
    return r;
}

struct Crafted {
    const char* name;
    std::string runs, differences, literals;
    int status;
    uint64_t memory = 0;               // the memory to declare; 0: as made
    uint64_t runsLength = UINT64_MAX;  // the runs frame length to record; UINT64_MAX: its own
};

struct MatchedRefusals : ::testing::Test {
    TempDir dir;
    std::string base = kKernel.substr(0, 20000), next = base;
    DeltaIndex index;
    std::string delta;
    void SetUp() override {
        next[7000] ^= 0x21;
        pack(dir, "old.img", {{"KERNEL", "boot", base}});
        pack(dir, "new.img", {{"KERNEL", "boot", next}});
        ASSERT_EQ(fw({"--delta", dir / "old.img", dir / "new.img", dir / "d.fwd"}).status, 0);
        delta = read_file(dir / "d.fwd");
        DeltaHeader header;
        std::string error;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(delta.data());
        ASSERT_TRUE(delta_read_header(b, delta.size(), &header, &error)) << error;
        ASSERT_TRUE(delta_read_index(b, header, std::string_view(delta).substr(kDeltaHeaderSize, header.index_size()),
                                     &index, &error))
            << error;
        ASSERT_EQ(index.pieces.size(), 1u);
        ASSERT_EQ(index.pieces[0].kind, PieceKind::matched);
    }
    // The differences that make the new item from the base item, byte by byte.
    std::string differences() const {
        std::string d(next.size(), '\0');
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(next[i] - base[i]);
        return d;
    }
    int apply(const Crafted& c) {
        std::string runs = zstd_frame(c.runs), differences = zstd_frame(c.differences);
        std::string stream(16, '\0');
        put_le64(stream, 0, c.runsLength == UINT64_MAX ? runs.size() : c.runsLength);
        put_le64(stream, 8, differences.size());
        stream += runs + differences + zstd_frame(c.literals);
        DeltaParts parts;
        parts.newSize = index.header.newSize;
        parts.memory = c.memory ? c.memory : index.header.memory;
        parts.baseManifest = index.header.baseManifest;
        parts.head = index.head;
        parts.manifest = index.manifest;
        parts.pieces = index.pieces;
        parts.pieces[0].mapStreamLength = 0;  // no reference: the literals stand alone
        parts.pieces[0].streamLength = stream.size();
        write_file(dir / "crafted.fwd", delta_header_and_index(parts, stream) + stream);
        const RunResult r = fw({"--apply-delta", dir / "old.img", dir / "crafted.fwd", dir / "out.img"});
        if (r.status != c.status) ADD_FAILURE() << c.name << ": status " << r.status << ": " << r.err;
        return r.status;
    }
};

TEST_F(MatchedRefusals, RunsOutsideTheBaseOrTheOutputAndFramesPastTheirMemoryAreDamaged) {
    const std::string d = differences();
    const Crafted cases[] = {
        {"sound: one add run", run_of(3, 20000), d, "", 0},
        {"sound: add, literal, copy", run_of(3, 7000) + run_of(0, 1) + run_of(1, 12999, 1), d.substr(0, 7000),
         next.substr(7000, 1), 0},
        {"an add from past the base item's end", run_of(3, 20000, 1), d, "", kDeltaStatusDamaged},
        {"a copy from before the base item", run_of(1, 20000, -1), "", "", kDeltaStatusDamaged},
        {"runs past the output's size", run_of(3, 20000) + run_of(0, 1), d, "x", kDeltaStatusDamaged},
        {"runs short of the output", run_of(3, 19999), d.substr(0, 19999), "", kDeltaStatusDamaged},
        {"a run of no kind", run_of(4, 20000), d, "", kDeltaStatusDamaged},
        {"a length of more than 64 bits", std::string("\x03") + std::string(10, '\xff') + "\x01", d, "",
         kDeltaStatusDamaged},
        {"differences short of the add runs", run_of(3, 20000), d.substr(0, 19999), "", kDeltaStatusDamaged},
        {"literals left over", run_of(3, 20000), d, "x", kDeltaStatusDamaged},
        {"a window larger than the memory declared", run_of(3, 20000), d, "", kDeltaStatusDamaged, 16384},
        {"frames longer than the stream", run_of(3, 20000), d, "", kDeltaStatusDamaged, 0, 1 << 20},
        {"a copy from where the new image is not made yet", "\x04" + varint(20000) + varint(100), "", "",
         kDeltaStatusDamaged},
    };
    for (const Crafted& c : cases) {
        fs::remove(dir / "out.img");
        if (apply(c) == 0) {
            EXPECT_EQ(read_file(dir / "out.img"), read_file(dir / "new.img")) << c.name;
        } else {
            EXPECT_FALSE(file_exists(dir / "out.img")) << c.name;
        }
    }
}

}  // namespace
