// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The manifest of an image, made in process: every byte of the image is bound by it (one byte
// changed anywhere changes a record), its hashes are those sha256sum gives for the bytes each record
// names, it is the same for the same image, and hostile tables are refused. And the signature
// file's reader: what it writes it reads back, and anything else is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/manifest.h"
#include "image/signing_file.h"
#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct Made {
    bool ok = false;
    std::string text, error;
};

Made manifest_of(const std::string& path, unsigned threads = 0) {
    Made m;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        m.error = "cannot open " + path;
        return m;
    }
    WorkPool pool(threads);
    m.ok = make_manifest(fd, pool, &m.text, &m.error);
    close(fd);
    return m;
}

Made manifest_of_bytes(const TempDir& dir, const std::string& bytes, unsigned threads = 0) {
    write_file(dir / "image.bin", bytes);
    return manifest_of(dir / "image.bin", threads);
}

// The records that differ between two manifests.
std::vector<std::string> differing(const std::string& signedText, const std::string& imageText) {
    std::vector<ManifestCheck> checks;
    std::string error;
    EXPECT_TRUE(compare_manifests(signedText, imageText, &checks, &error)) << error;
    std::vector<std::string> out;
    for (const ManifestCheck& c : checks)
        if (!c.ok) out.push_back(c.what + ": " + c.reason);
    return out;
}

// Three items, one shared, one verified, data that leaves gaps (sizes not multiples of 4), and a
// sparse item: every kind of record.
ImagePlan varied_plan() {
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = random_bytes(301, 1)},
                  {.mainType = "ROOTFS", .subType = "sys\x1b\xff", .data = random_bytes(57, 2), .fileType = 254},
                  {.mainType = "KERNEL",
                   .subType = "recovery",
                   .data = "",
                   .isBackupItem = 1,
                   .backupItemId = 0,
                   .itemSize = 301},
                  {.mainType = "CONFIG", .subType = "settings", .data = "a=1\n"},
                  {.mainType = "VERIFY", .subType = "settings", .data = std::string(48, 'v'), .verify = 1},
                  {.mainType = "EMPTY", .subType = "none", .data = ""}};
    return plan;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

TEST(Manifest, RecordsAndTheirHashesAsSha256sumSeesThem) {
    TempDir dir;
    const std::string img = build_image(varied_plan());
    const Made m = manifest_of_bytes(dir, img);
    ASSERT_TRUE(m.ok) << m.error;
    const std::vector<std::string> lines = lines_of(m.text);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "fwpack-manifest 1");
    EXPECT_EQ(
        lines[1], "image size=" + std::to_string(img.size()) + " crc32=0x" + [&] {
            char b[9];
            std::snprintf(b, sizeof b, "%08x", le32(img, 0));
            return std::string(b);
        }());
    // Each record's bytes, hashed by the system's sha256sum.
    const auto sha256sum = [&](uint64_t offset, uint64_t size) {
        write_file(dir / "span", img.substr(offset, size));
        return sh("sha256sum '" + dir / "span" + "'").out.substr(0, 64);
    };
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        uint64_t offset = 0, size = 0;
        const std::string bytes =
            line.rfind("gap ", 0) == 0 ? line.substr(4, line.find(' ', 4) - 4) : field(line, "bytes");
        ASSERT_EQ(std::sscanf(bytes.c_str(), "%lu+%lu", &offset, &size), 2);
        EXPECT_EQ(field(line, "sha256"), sha256sum(offset, size));
        covered.emplace_back(offset, size);
    }
    EXPECT_EQ(lines[2].rfind("header bytes=0+64 ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("table bytes=64+768 entries=6 ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("entry 0 id=0 main=4b45524e454c sub=626f6f74 bytes=832+301 sparse=no shares=- "
                             "digest-record=no ",
                             0),
              0u);
    // Types of any bytes, in hex; the sparse mark, the sharing and the digest record flag.
    EXPECT_EQ(lines[5].rfind("entry 1 id=1 main=524f4f544653 sub=7379731bff bytes=1136+57 sparse=yes shares=- ", 0),
              0u);
    EXPECT_EQ(
        lines[6].rfind("entry 2 id=2 main=4b45524e454c sub=7265636f76657279 bytes=832+301 sparse=no shares=0 ", 0), 0u);
    EXPECT_NE(lines[8].find(" digest-record=yes "), std::string::npos);
    EXPECT_EQ(field(lines[9], "sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Header, table, items and gaps together cover the file, every byte.
    std::vector<bool> seen(img.size(), false);
    for (auto [offset, size] : covered)
        for (uint64_t k = offset; k < offset + size; ++k) seen[k] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    EXPECT_NE(m.text.find("\ngap 1133+3 sha256="), std::string::npos) << m.text;

    // The same image gives the same bytes, whatever the number of threads.
    EXPECT_EQ(manifest_of_bytes(dir, img, 4).text, m.text);
}

// No byte of the image can change without a record changing: every byte of a small image, one at a
// time, and the records that tell.
TEST(Manifest, EveryByteIsBound) {
    TempDir dir;
    const std::string img = build_image(varied_plan());
    const Made base = manifest_of_bytes(dir, img);
    ASSERT_TRUE(base.ok) << base.error;
    std::map<std::string, size_t> toldBy;  // kind of the first differing record -> bytes
    for (size_t at = 0; at < img.size(); ++at) {
        std::string changed = img;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        const Made m = manifest_of_bytes(dir, changed);
        if (!m.ok) {
            ++toldBy["refused: " + m.error.substr(0, m.error.find(':'))];  // a table now hostile: refused, never passed
            continue;
        }
        const std::vector<std::string> diff = differing(base.text, m.text);
        ASSERT_FALSE(diff.empty()) << "byte " << at << " changed, the manifest did not";
        ++toldBy[diff.front().substr(0, diff.front().find(' '))];
    }
    for (const char* kind : {"image", "header", "item", "entry", "gap"}) EXPECT_GT(toldBy[kind], 0u) << kind;
}

TEST(Manifest, NamesWhatChanged) {
    TempDir dir;
    const std::string img = build_image(varied_plan());
    const Made base = manifest_of_bytes(dir, img);
    ASSERT_TRUE(base.ok);
    std::string item = img;
    item[832 + 7] ^= 1;  // a byte of entry 0, shared by entry 2
    const std::vector<std::string> diff = differing(base.text, manifest_of_bytes(dir, item).text);
    ASSERT_EQ(diff.size(), 2u);
    EXPECT_EQ(diff[0].rfind("entry 0 [KERNEL, boot] 301 bytes: sha256 ", 0), 0u) << diff[0];
    EXPECT_NE(diff[0].find(", the manifest says " + field(lines_of(base.text)[4], "sha256")), std::string::npos);
    EXPECT_EQ(diff[1].rfind("entry 2 [KERNEL, recovery] 301 bytes: sha256 ", 0), 0u) << diff[1];

    // A type changed: the table and the entry tell, the type shown escaped.
    std::string type = img;
    type[64 + 128 + 64 + 3] = 'X';
    const std::vector<std::string> typed = differing(base.text, manifest_of_bytes(dir, type).text);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].rfind("item table 768 bytes: sha256 ", 0), 0u);
    EXPECT_EQ(typed[1],
              "entry 1 [ROOTFS, sys\\x1B\\xFF] 57 bytes: sub \"sysX\\xFF\", the manifest says \"sys\\x1B\\xFF\"");

    // An entry more in the image than in the manifest, and one fewer.
    ImagePlan longer = varied_plan();
    longer.items.push_back({.mainType = "NEW", .subType = "n", .data = "abcd"});
    const std::vector<std::string> extra = differing(base.text, manifest_of_bytes(dir, build_image(longer)).text);
    EXPECT_NE(std::find(extra.begin(), extra.end(), "entry 6 [NEW, n] 4 bytes: in the image, not in the manifest"),
              extra.end());
    const std::vector<std::string> fewer = differing(manifest_of_bytes(dir, build_image(longer)).text, base.text);
    EXPECT_NE(std::find(fewer.begin(), fewer.end(), "entry 6 [NEW, n] 4 bytes: in the manifest, not in the image"),
              fewer.end());
}

TEST(Manifest, HostileTablesAreRefused) {
    TempDir dir;
    ImagePlan pastEnd;
    pastEnd.items = {{.mainType = "A", .subType = "a\x1b", .data = "", .dataOffset = 1ull << 40, .itemSize = 4}};
    ImagePlan overlap;
    overlap.items = {{.mainType = "P", .subType = "p", .data = random_bytes(4096, 3)}};
    for (uint32_t i = 0; i < 8; ++i) {
        overlap.items.push_back(
            {.mainType = "P", .subType = numbered("c", i), .data = "", .dataOffset = 0, .itemSize = 4000u + i});
    }
    std::string badMagic = build_image(ImagePlan{});
    put_le32(badMagic, 8, 1);
    std::string cut = build_image(varied_plan());
    put_le32(cut, 24, 1000);

    struct Case {
        const char* name;
        std::string bytes, error;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"shorter than a header", "short", "unexpected end of file in its header"},
        {"wrong magic", badMagic, "wrong magic number 0x00000001 (not an image)"},
        {"table past the end", cut, "its item table of 1000 entries runs past the end of the file (1248 bytes)"},
        {"data past the end", build_image(pastEnd), "entry 0 [A, a\\x1B] has its data past the end of the file"},
        {"overlapping items", build_image(overlap), "the items' data overlap (together they are longer than the file)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made m = manifest_of_bytes(dir, c.bytes);
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.error, c.error);
    }
}

// No fixed limit on the table: an image of 70 000 entries has a manifest with a record for each.
TEST(Manifest, LargeTablesHaveAManifest) {
    TempDir dir;
    ImagePlan many;
    many.items.resize(70000, ItemPlan{.mainType = "M", .subType = "m", .data = ""});
    for (size_t i = 0; i < many.items.size(); ++i) many.items[i].subType = numbered("m", i);
    const Made m = manifest_of_bytes(dir, build_image(many));
    ASSERT_TRUE(m.ok) << m.error;
    size_t entries = 0;
    for (size_t at = 0; (at = m.text.find("\nentry ", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 70000u);
}

// ---------------------------------------------------------------------------------------------

TEST(SignatureFile, ReadsBackWhatItWritesAndNothingElse) {
    SignatureFile file;
    file.manifest = "fwpack-manifest 1\nimage size=64 crc32=0x00000000\n";
    file.signatures = {{SigAlgorithm::ed25519, std::string(64, 'a'), std::string(64, '\x01')},
                       {SigAlgorithm::rsa_pss, std::string(64, 'b'), std::string(384, '\xfe')}};
    const std::string text = format_signature_file(file);
    EXPECT_EQ(text.substr(0, 32), "fwpack-signatures 1\nmanifest 49\n");
    SignatureFile back;
    std::string error;
    ASSERT_TRUE(parse_signature_file(text, &back, &error)) << error;
    EXPECT_EQ(back.manifest, file.manifest);
    ASSERT_EQ(back.signatures.size(), 2u);
    EXPECT_EQ(back.signatures[1].signature, file.signatures[1].signature);
    EXPECT_EQ(back.signatures[1].algorithm, SigAlgorithm::rsa_pss);

    // Re-signing with the same key replaces its signature where it stood.
    EXPECT_TRUE(put_signature(&back, {SigAlgorithm::ed25519, std::string(64, 'a'), "new"}));
    EXPECT_EQ(back.signatures[0].signature, "new");
    EXPECT_FALSE(put_signature(&back, {SigAlgorithm::ecdsa_p256, std::string(64, 'c'), "third"}));
    EXPECT_EQ(back.signatures.size(), 3u);

    const std::string sigLine = "signature ed25519 key=" + std::string(64, 'a') + " " + std::string(128, '1') + "\n";
    const std::string head = "fwpack-signatures 1\nmanifest 49\n" + file.manifest;
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"another first line", "fwpack-signatures 2\n" + text.substr(20)},
        {"length too long", "fwpack-signatures 1\nmanifest 99999\n" + file.manifest},
        {"length with a leading zero", "fwpack-signatures 1\nmanifest 049\n" + file.manifest},
        {"length one short", "fwpack-signatures 1\nmanifest 48\n" + file.manifest},
        {"unknown algorithm", head + "signature ed448 key=" + std::string(64, 'a') + " 00\n"},
        {"short key id", head + "signature ed25519 key=" + std::string(63, 'a') + " 00\n"},
        {"upper-case hex", head + "signature ed25519 key=" + std::string(64, 'A') + " 00\n"},
        {"odd hex", head + "signature ed25519 key=" + std::string(64, 'a') + " 001\n"},
        {"no signature bytes", head + "signature ed25519 key=" + std::string(64, 'a') + " \n"},
        {"no final line end", head + sigLine.substr(0, sigLine.size() - 1)},
        {"the same key twice", head + sigLine + sigLine},
        {"a stray line", head + sigLine + "\n"},
        {"a space too many", head + "signature  ed25519 key=" + std::string(64, 'a') + " 00\n"},
    };
    for (const auto& [name, bytes] : broken) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_signature_file(bytes, &back, &error));
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------

TEST(ManifestAttributes, ReadBackWhatIsWrittenAndNothingElse) {
    const std::string plain = "fwpack-manifest 1\nimage size=64 crc32=0x00000000\n";
    const Attributes written = {{"compatible", "board-A"}, {"empty", ""}, {"version", "7"}, {"z.9_-", "\n\x01"}};
    const std::string text = manifest_with_attributes(plain, written);
    EXPECT_EQ(text,
              "fwpack-manifest 1\nattr compatible=626f6172642d41\nattr empty=\nattr version=37\nattr z.9_-=0a01\n"
              "image size=64 crc32=0x00000000\n");
    Attributes read;
    size_t recordsAt = 0;
    std::string error;
    ASSERT_TRUE(split_attributes(text, &read, &recordsAt, &error)) << error;
    EXPECT_EQ(read, written);
    EXPECT_TRUE(same_records(text, recordsAt, plain));
    EXPECT_FALSE(same_records(text, recordsAt, plain + "gap 64+1 sha256=00\n"));
    EXPECT_EQ(manifest_with_attributes(plain, {}), plain);

    const std::string head = "fwpack-manifest 1\n", tail = "image size=64 crc32=0x00000000\n";
    std::string many = head;
    for (int i = 0; i < 65; ++i) many += "attr a" + std::to_string(100 + i) + "=00\n";
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"repeated", head + "attr a=00\nattr a=00\n" + tail},
        {"out of order", head + "attr b=00\nattr a=00\n" + tail},
        {"odd hex", head + "attr a=0\n" + tail},
        {"upper-case hex", head + "attr a=0A\n" + tail},
        {"no =", head + "attr a\n" + tail},
        {"an upper-case name", head + "attr A=00\n" + tail},
        {"a name of 33", head + "attr " + std::string(33, 'a') + "=00\n" + tail},
        {"a value of 1025 bytes", head + "attr a=" + std::string(2050, '0') + "\n" + tail},
        {"65 attributes", many + tail},
        {"an empty compatible string", head + "attr compatible=\n" + tail},
        {"a version with a leading zero", head + "attr version=3037\n" + tail},
        {"a version past 64 bits", head + "attr version=3138343436373434303733373039353531363136\n" + tail},
        {"no line end", head + "attr a=00"},
        {"not a manifest", "fwpack-manifest 2\nattr a=00\n"},
    };
    for (const auto& [name, bytes] : broken) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(split_attributes(bytes, &read, &recordsAt, &error));
    }
    // An attribute line after the first record is not an attribute: the records then differ.
    ASSERT_TRUE(split_attributes(head + tail + "attr a=00\n", &read, &recordsAt, &error));
    EXPECT_TRUE(read.empty());
}

// The limit holds the manifest of an image of many entries with the longest types and a gap each,
// and stays within a small factor of it (it bounds what a checker reads).
TEST(ManifestLimit, HoldsTheLongestManifestsAndNotMuchMore) {
    TempDir dir;
    ImagePlan plan;
    plan.items.resize(2000, ItemPlan{.mainType = std::string(32, 'M'), .subType = "", .data = "x"});
    for (size_t i = 0; i < plan.items.size(); ++i) plan.items[i].subType = numbered("ssssssssssssssssssssssssss", i);
    const std::string img = build_image(plan);
    const Made m = manifest_of_bytes(dir, img);
    ASSERT_TRUE(m.ok) << m.error;
    const uint64_t limit = manifest_length_limit(img.size(), 2000);
    EXPECT_LE(m.text.size(), limit);
    EXPECT_GT(m.text.size() * 2, limit);
    // A header that claims more entries than the file can hold does not raise the limit.
    EXPECT_EQ(manifest_length_limit(img.size(), UINT32_MAX),
              manifest_length_limit(img.size(), (img.size() - 64) / 128));
}

}  // namespace
