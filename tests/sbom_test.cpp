// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack --sbom run as a user runs it. Both documents of an image are checked (CycloneDX against
// the published bom-1.6 schema, SPDX against the fields SPDX 2.3 requires; tests/sbom_check.py) and
// must say the same; their digests are those sha1sum, sha256sum and sha512sum give of the image
// and of each item extracted with -x. Then the time and the sameness of the bytes, the images that
// are refused, and where the document may and may not go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kPython = "/usr/bin/python3";  // Debian's, with python3-jsonschema
const std::string kChecker = kSourceDir + "/tests/sbom_check.py";

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The CycloneDX schemas, installed once into the build tree; empty, with the reason in `why`, where
// they cannot be installed.
const std::string& schema_dir(std::string* why) {
    static std::string dir, reason;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (sh(q(kPython) + " -c 'import jsonschema'").status != 0) {
            reason = "Debian's python3-jsonschema is not installed (bash scripts/deps.sh --test)";
        } else {
            const RunResult r = sh("bash " + q(kSourceDir + "/tests/sbom_schemas.sh") + " " + q(BUILD_DIR));
            if (r.status == 0) dir = r.out.substr(0, r.out.find('\n'));
            reason = "the CycloneDX schemas cannot be installed with npm: " + r.err;
        }
    }
    *why = reason;
    return dir;
}

// fwpack with `args`, SOURCE_DATE_EPOCH as given (null: not set).
RunResult sbom(const std::vector<std::string>& args, const std::string& cwd, const char* epoch = nullptr) {
    std::vector<std::string> argv = {"env"};
    argv.push_back(epoch ? std::string("SOURCE_DATE_EPOCH=") + epoch : std::string("-u"));
    if (!epoch) argv.push_back("SOURCE_DATE_EPOCH");
    argv.push_back(kFwpack);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd);
}

std::vector<std::vector<std::string>> lines_of(const std::string& summary) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(summary);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string w; std::getline(fields, w, '\t');) words.push_back(w);
        lines.push_back(words);
    }
    return lines;
}

// Both documents of dir/image.img (with `more` words), each checked; their summaries
// (sbom_check.py), which must agree.
std::string described(const TempDir& dir, const char* epoch = nullptr, const std::vector<std::string>& more = {}) {
    std::string why;
    const std::string& schemas = schema_dir(&why);
    std::string summaries[2];
    const char* formats[] = {"cyclonedx", "spdx"};
    for (int i = 0; i < 2; ++i) {
        const std::string out = std::string(formats[i]) + ".json";
        std::vector<std::string> args = {"--sbom", "image.img", "--format", formats[i], out};
        args.insert(args.end(), more.begin(), more.end());
        const RunResult w = sbom(args, dir.path().string(), epoch);
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(w.out + w.err, "");
        std::vector<std::string> check = {kPython, kChecker, formats[i], dir / out};
        if (i == 0 && schemas.empty()) std::cout << "[ SKIPPED  ] the CycloneDX schema check: " << why << "\n";
        if (i == 0) check.insert(check.begin() + 3, schemas.empty() ? "-" : schemas);
        const RunResult c = run(check);
        EXPECT_EQ(c.status, 0) << formats[i] << ": " << c.err;
        summaries[i] = c.out;
    }
    EXPECT_EQ(summaries[0], summaries[1]) << "the CycloneDX and the SPDX document differ";
    return summaries[1];
}

// "SHA1\tSHA256\tSHA512" of the file, by the system's programs.
std::string system_digests(const std::string& path) {
    std::string all;
    for (const char* tool : {"sha1sum", "sha256sum", "sha512sum"}) {
        const RunResult r = sh(std::string(tool) + " < " + q(path));
        all += (all.empty() ? "" : "\t") + r.out.substr(0, r.out.find(' '));
    }
    return all;
}

// The digests the summary gives are those of the image and of each item -x extracts.
void expect_system_digests(const TempDir& dir, const std::string& summary) {
    for (const std::vector<std::string>& w : lines_of(summary)) {
        ASSERT_GE(w.size(), 6u) << summary;
        const bool image = w[0] == "image";
        const size_t first = image ? 4 : 3;
        const std::string given = w[first] + "\t" + w[first + 1] + "\t" + w[first + 2];
        std::string file = dir / "image.img";
        if (!image) {
            file = dir / ("item." + w[1]);
            const RunResult x = run({kFwpack, "-x", "image.img", "--id", w[1], file}, dir.path().string());
            ASSERT_EQ(x.status, 0) << x.err;
        }
        EXPECT_EQ(given, system_digests(file)) << w[0] << " " << w[1];
    }
}

ImagePlan plan_of(std::vector<ItemPlan> items) {
    ImagePlan plan;
    plan.items = std::move(items);
    return plan;
}

TEST(Sbom, TheExampleImageIsDescribedInBothFormats) {
    TempDir dir;
    const RunResult p =
        run({kFwpack, "-r", kSourceDir + "/examples/image.cfg", kSourceDir + "/examples/payloads/", dir / "image.img"});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string summary = described(dir, "1700000000");
    expect_system_digests(dir, summary);
    // Five entries: recovery shares the data of boot.
    const auto lines = lines_of(summary);
    ASSERT_EQ(lines.size(), 6u) << summary;
    EXPECT_EQ(lines[0][1], "2023-11-14T22:13:20Z");
    EXPECT_EQ(lines[3][2], "\"recovery.KERNEL\"");
    EXPECT_NE(summary.find("shares=\"0\""), std::string::npos) << summary;
    EXPECT_NE(read_file(dir / "spdx.json").find("\"relationshipType\": \"COPY_OF\""), std::string::npos);
}

// The bundled example, packed by fwpack as dir/image.img.
bool pack_example(const TempDir& dir) {
    const RunResult p =
        run({kFwpack, "-r", kSourceDir + "/examples/image.cfg", kSourceDir + "/examples/payloads/", dir / "image.img"});
    EXPECT_EQ(p.status, 0) << p.err;
    return p.status == 0;
}

// With --key, the attributes the signature file signs are facts of the image in both documents,
// escaped as types are, once its signature checks and the image matches it; otherwise the
// signature check's failure and status, and no document.
TEST(Sbom, SignedAttributesOnceTheSignatureChecks) {
    TempDir dir;
    const std::string cwd = dir.path().string();
    ASSERT_TRUE(pack_example(dir));
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(
            run({kFwpack, "--keygen", dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".pub")}).status,
            0);
    }
    const RunResult sign = run({kFwpack, "--sign", "image.img", "a.pem", "signed.sig", "--attr",
                                "compatible=demo-board", "--attr", "version=3", "--attr", "note=\x01\x1b[2J\xff"},
                               cwd);
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string summary = described(dir, "0", {"--sig", "signed.sig", "--key", "b.pub", "--key", "a.pub"});
    const std::string image = summary.substr(0, summary.find('\n'));
    EXPECT_NE(image.find("\tsigned:compatible=\"demo-board\"\tsigned:note=\"\\u0001\\u001b[2J\\u00ff\"\t"
                         "signed:version=\"3\""),
              std::string::npos)
        << image;
    // Without --key the document is as before, whatever signature file lies beside the image.
    ASSERT_EQ(sh("cp signed.sig image.img.sig", cwd).status, 0);
    EXPECT_EQ(described(dir, "0").find("signed:"), std::string::npos);

    std::string changed = read_file(dir / "image.img");
    changed[13956] ^= 1;  // a byte of the settings item
    write_file(dir / "changed.img", changed);
    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string fail = "the signature verify fail!! ";
    const Refusal refusals[] = {
        {"--sig without --key",
         {"image.img", "--sig", "signed.sig"},
         255,
         "option --sig: needs --key (see " + kFwpack + " --help)\n"},
        {"another key",
         {"image.img", "--key", "b.pub"},
         26,
         fail + "no signature is by a key given (1 of 1 by other keys)\n"},
        {"no signature file",
         {"image.img", "--sig", "none.sig", "--key", "a.pub"},
         22,
         fail + "cannot read signature file none.sig: No such file or directory\n"},
        {"the image changed",
         {"changed.img", "--sig", "signed.sig", "--key", "a.pub"},
         27,
         fail + "the image does not match its signed manifest: 1 of 10 records differ\n"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"--sbom"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back("out.json");
        const RunResult got = sbom(args, cwd);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, r.err);
        EXPECT_FALSE(file_exists(dir / "out.json"));
    }
}

// The image changed between the signature check and the read that describes it: held when it
// opens the output's directory, between the two, a byte of a gap is changed. No document.
TEST(Sbom, AnImageThatChangesAfterItsSignatureCheckedIsNotDescribed) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    TempDir dir;
    const std::string cwd = dir.path().string();
    ASSERT_TRUE(pack_example(dir));
    ASSERT_EQ(run({kFwpack, "--keygen", dir / "a.pem", dir / "a.pub"}).status, 0);
    ASSERT_EQ(run({kFwpack, "--sign", dir / "image.img", dir / "a.pem"}).status, 0);
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    HeldProgram held({kFwpack, "--sbom", dir / "image.img", "--key", dir / "a.pub", dir / "out.json"}, cwd,
                     {.call = "openat", .path = cwd}, err, err);
    ASSERT_TRUE(held.held());
    std::string image = read_file(dir / "image.img");
    image[3710] ^= 1;  // a zero byte before the root file system: no item's
    write_file(dir / "image.img", image);
    held.go_on();
    const int status = held.wait();
    close(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 27) << status;
    EXPECT_EQ(read_file(dir / "err.txt"), "image " + dir / "image.img" +
                                              ": it changed while it was read: its gap at 3709 3 bytes is not what was "
                                              "checked\n");
    EXPECT_FALSE(file_exists(dir / "out.json"));
}

struct OddCase {
    const char* name;
    ImagePlan plan;
    std::vector<std::string> says;  // words the summary holds
};
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

const std::string kOddMain = std::string("\x01\x1b[31m\"\\\xff\xc3(\x7f") + std::string(20, 'M');
const std::string kOddSub = std::string("\xe2\x82 \xc3\xa9\t/") + std::string(25, 's');

class SbomOdd : public ::testing::TestWithParam<OddCase> {};

TEST_P(SbomOdd, BothDocumentsAreValidAndGiveTheItemsDigests) {
    TempDir dir;
    write_file(dir / "image.img", build_image(GetParam().plan));
    const std::string summary = described(dir, "0");
    expect_system_digests(dir, summary);
    EXPECT_EQ(lines_of(summary).size(), GetParam().plan.items.size() + 1);
    for (const std::string& word : GetParam().says) EXPECT_NE(summary.find(word), std::string::npos) << word;
}

INSTANTIATE_TEST_SUITE_P(
    Images, SbomOdd,
    ::testing::Values(OddCase{"no_items", {}, {"items=\"0\"", "1970-01-01T00:00:00Z"}},
                      OddCase{
                          "empty_items",
                          plan_of({{.mainType = "A", .subType = "a", .data = ""},
                                   {.mainType = "VERIFY", .subType = "a", .data = std::string(48, '\0'), .verify = 1},
                                   {.mainType = "B", .subType = "b", .data = "b"},
                                   {.mainType = "C", .subType = "c", .data = "", .dataOffset = 1u << 30}}),
                          {"size=\"0\"", "offset=\"1073741824\""}},
                      OddCase{"any_bytes_in_32_byte_types",
                              plan_of({{.mainType = kOddMain, .subType = kOddSub, .data = "odd"}}),
                              {"main_type_hex=\"011b5b33316d225cffc3287f" + repeated("4d", 20) + "\"",
                               "sub_type_hex=\"e28220c3a9092f" + repeated("73", 25) + "\""}},
                      OddCase{"shared_data_and_large_items",
                              plan_of({{.mainType = "ROOTFS", .subType = "system", .data = random_bytes(700000, 5)},
                                       {.mainType = "ROOTFS",
                                        .subType = "backup",
                                        .data = "",
                                        .isBackupItem = 1,
                                        .backupItemId = 0,
                                        .itemSize = 700000},
                                       {.mainType = "APP", .subType = "apps", .data = random_bytes(300000, 6)}}),
                              {"shares=\"0\""}},
                      OddCase{"sparse_marks",
                              plan_of({{.mainType = "SYSTEM",
                                        .subType = "sparse",
                                        .data = sparse_header() + random_bytes(5000, 7),
                                        .fileType = 254},
                                       {.mainType = "BOOT", .subType = "plain", .data = "plain"}}),
                              {"sparse=\"true\"", "sparse=\"false\""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sbom, TheSameImageGivesTheSameBytesAndTheTimeComesFromSourceDateEpochOrTheImage) {
    TempDir dir, other;
    const std::string image = build_image(plan_of({{.mainType = "A", .subType = "a", .data = "data"}}));
    write_file(dir / "image.img", image);
    write_file(other / "image.img", image);
    ASSERT_EQ(sh("touch -d @1600000000 image.img", dir.path().string()).status, 0);
    for (const char* format : {"cyclonedx", "spdx"}) {
        SCOPED_TRACE(format);
        const RunResult first = sbom({"--sbom", "image.img", "--format", format}, dir.path().string());
        const RunResult again = sbom({"--sbom", "image.img", "--format", format}, dir.path().string());
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, again.out);
        EXPECT_NE(first.out.find("\"2020-09-13T12:26:40Z\""), std::string::npos);
        // An empty SOURCE_DATE_EPOCH is not set.
        EXPECT_EQ(sbom({"--sbom", "image.img", "--format", format}, dir.path().string(), "").out, first.out);
        // Another copy, another time: the same serial number, the time given.
        const RunResult copy = sbom({"--sbom", "image.img", "--format", format}, other.path().string(), "1700000000");
        std::string expected = first.out;
        for (size_t at; (at = expected.find("2020-09-13T12:26:40Z")) != std::string::npos;)
            expected.replace(at, 20, "2023-11-14T22:13:20Z");
        EXPECT_EQ(copy.out, expected);
    }
}

TEST(Sbom, ASourceDateEpochThatIsNotATimeIsRefused) {
    TempDir dir;
    write_file(dir / "image.img", build_image({}));
    for (const char* epoch : {"abc", "-5", "1.5", " 1", "253402300800", "99999999999999999999"}) {
        const RunResult r = sbom({"--sbom", "image.img", "out.json"}, dir.path().string(), epoch);
        EXPECT_EQ(r.status, 255) << epoch;
        EXPECT_EQ(r.err, std::string("SOURCE_DATE_EPOCH ") + epoch +
                             ": not a number of seconds from 1970 to the end of 9999\n");
        EXPECT_FALSE(file_exists(dir / "out.json"));
    }
    EXPECT_EQ(sbom({"--sbom", "image.img", "-"}, dir.path().string(), "253402300799").status, 0);
}

struct RefusedCase {
    const char* name;
    std::string image;
    std::string err;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The image of `plan`, with its header's item count `count` when given.
std::string refused_image(ImagePlan plan, std::optional<uint32_t> count = std::nullopt) {
    plan.itemCount = count;
    return build_image(plan);
}
const std::string kTwoItems = refused_image(
    plan_of({{.mainType = "A", .subType = "a", .data = random_bytes(1000, 8)},
             {.mainType = "B", .subType = "b", .data = "", .dataOffset = 64 + 256 + 1, .itemSize = 999}}));

class SbomRefused : public ::testing::TestWithParam<RefusedCase> {};

// No document of a hostile image: a message naming it and why, status 255, no output at all.
TEST_P(SbomRefused, WithAMessageAndNoDocument) {
    TempDir dir;
    write_file(dir / "image.img", GetParam().image);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sbom", "image.img", "out.json"}, {"--sbom", "image.img", "--format", "spdx"}}) {
        const RunResult r = sbom(args, dir.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, GetParam().err);
        EXPECT_FALSE(file_exists(dir / "out.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, SbomRefused,
    ::testing::Values(
        RefusedCase{"table_past_the_end",
                    refused_image(plan_of({{.mainType = "A", .subType = "a", .data = "a"}}), 1000),
                    "cannot read image image.img: its item table of 1000 entries runs past the end of the file (193 "
                    "bytes)\n"},
        RefusedCase{"item_past_the_end",
                    refused_image(plan_of({{.mainType = "A", .subType = "a", .data = "a"},
                                           {.mainType = "B", .subType = "\x1b", .data = "b", .itemSize = 1u << 20}})),
                    "image image.img: entry 1 [B, \\x1B] has its data past the end of the file\n"},
        RefusedCase{"overlapping_data", kTwoItems,
                    "image image.img: the items' data overlap (together they are longer than the file)\n"},
        RefusedCase{"not_an_image", "not an image, but long enough to hold a header of sixty-four bytes......",
                    "cannot read image image.img: wrong magic number 0x6567616d (not an image)\n"},
        RefusedCase{"empty_file", "", "cannot read image image.img: unexpected end of file in its header\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output without OUT or with "-", a file through the output module otherwise, never the
// image itself.
TEST(Sbom, TheDocumentGoesToStandardOutputOrAFileButNeverOverTheImage) {
    TempDir dir;
    const std::string image = build_image(plan_of({{.mainType = "A", .subType = "a", .data = "data"}}));
    write_file(dir / "image.img", image);
    const std::string cwd = dir.path().string();
    const RunResult toStdout = sbom({"--sbom", "image.img"}, cwd);
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(sbom({"--sbom", "image.img", "-"}, cwd).out, toStdout.out);
    EXPECT_EQ(sbom({"--sbom", "--format=cyclonedx", "image.img", "out.json"}, cwd).out, "");
    EXPECT_EQ(read_file(dir / "out.json"), toStdout.out);
    ASSERT_EQ(sh("ln -s image.img link.json && mkdir d", cwd).status, 0);

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = "usage: " + kFwpack +
                              " --sbom <archive> [--format cyclonedx|spdx] [--sig <sigfile>] [--key <public key>]... " +
                              "[out] (see " + kFwpack + " --help)\n";
    const std::vector<Refusal> refusals = {
        {{"image.img"}, "cannot create output file image.img: the same file as image image.img\n"},
        {{"link.json"}, "cannot create output file link.json: the same file as image image.img\n"},
        {{"d"}, "cannot create output file d: Is a directory\n"},
        {{"--format", "xml"}, "format xml: not cyclonedx or spdx (see " + kFwpack + " --help)\n"},
        {{"--format"}, "option --format: needs a value (see " + kFwpack + " --help)\n"},
        {{"a", "b"}, usage},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> args = {"--sbom", "image.img"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const RunResult got = sbom(args, cwd);
        EXPECT_EQ(got.status, 255) << r.args[0];
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, r.err);
    }
    EXPECT_EQ(read_file(dir / "image.img"), image);
    const RunResult appended = sh("env -u SOURCE_DATE_EPOCH " + q(kFwpack) + " --sbom image.img >> image.img", cwd);
    EXPECT_EQ(appended.status, 255);
    EXPECT_EQ(appended.err, "cannot write the standard output: the same file as image image.img\n");
    EXPECT_EQ(read_file(dir / "image.img"), image);
    const RunResult full = sh("env -u SOURCE_DATE_EPOCH " + q(kFwpack) + " --sbom image.img > /dev/full", cwd);
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err, "cannot write the standard output: No space left on device\n");
}

// Every byte of the image is read once for all the digests (the header and the table once more,
// when the table is read and checked), shared data too; the reads are counted with strace.
TEST(Sbom, EachByteOfTheImageIsReadOnce) {
    if (sh("command -v strace").status != 0) GTEST_SKIP() << "strace is needed for this test";
    TempDir dir;
    const ImagePlan plan = plan_of({{.mainType = "ROOTFS", .subType = "system", .data = random_bytes(3000000, 9)},
                                    {.mainType = "ROOTFS",
                                     .subType = "backup",
                                     .data = "",
                                     .isBackupItem = 1,
                                     .backupItemId = 0,
                                     .itemSize = 3000000},
                                    {.mainType = "APP", .subType = "apps", .data = random_bytes(1000000, 10)}});
    const std::string image = build_image(plan);
    write_file(dir / "image.img", image);
    // (The leak check of the sanitizer build cannot run under ptrace.)
    const RunResult traced =
        sh("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" env -u SOURCE_DATE_EPOCH strace -ff -qq -e "
           "trace=openat,read,pread64 -o trace " +
               q(kFwpack) + " --sbom image.img out.json",
           dir.path().string());
    ASSERT_EQ(traced.status, 0) << traced.err;
    // The descriptor of the image in each thread's trace, and what was read through it.
    const RunResult sum =
        sh("cat trace.* | awk '/openat\\(.*\"image.img\"/ { split($0, a, \"= \"); fd = a[2] + 0 } "
           "/^(pread64|read)\\(/ { split($0, b, \"[(,]\"); if (b[2] + 0 == fd) { n = split($0, c, \"= \"); "
           "t += c[n] } } END { print t + 0 }'",
           dir.path().string());
    const uint64_t tableRead = 64 + 128 * plan.items.size();
    EXPECT_EQ(sum.out, std::to_string(image.size() + tableRead) + "\n");
}

}  // namespace
