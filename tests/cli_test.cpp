// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's command line and the image check, run as a user runs them: exact standard output,
// standard error and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::string out;
    std::string err;  // "%USAGE%" stands for the usage text
    int status;
};

// The one-line forms of the commands of options.
const char kListForm[] = "-l <archive> [--sig <sigfile>] [--key <public key>]... [--json]";
const char kVerifyForm[] =
    "-v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--compatible <board>] [--min-version <n>] "
    "[--threshold <k>] [--json]";
const char kSignForm[] = "--sign <archive> <private key> [sigfile] [--attr <name>=<value>]...";
const char kSignInputForm[] = "--sign-input <archive> [--attr <name>=<value>]...";
const char kAttachForm[] = "--attach-sig <archive> <signature> <public key> [sigfile] [--attr <name>=<value>]...";
const char kVerifySigForm[] =
    "--verify-sig <archive> <public key>... [--sig <sigfile>] [--all] [--compatible <board>] [--min-version <n>] "
    "[--threshold <k>] [--json]";
const char kSbomForm[] = "--sbom <archive> [--format cyclonedx|spdx] [--sig <sigfile>] [--key <public key>]... [out]";

// "usage: PROGRAM FORM (see PROGRAM --help)": a command of options given too few or too many operands.
std::string form_usage(const std::string& form) {
    return "usage: " + kFwpack + " " + form + " (see " + kFwpack + " --help)\n";
}

std::string expand(const std::string& s, const std::string& self) {
    std::string r = s;
    const std::string key = "%USAGE%";
    for (size_t p; (p = r.find(key)) != std::string::npos;) r.replace(p, key.size(), fwpack_usage(self));
    return r;
}

// Each case runs in an empty directory, which it must leave empty.
TEST(Cli, ArgumentCountsAndCommandTable) {
    // clang-format off
    const std::vector<CliCase> cases = {
        // The argument count rule of -r, -d, -c and of words that are no command.
        {"no arguments", {}, "invalid arguments argc==1\n", "%USAGE%", 255},
        {"one argument", {"-c"}, "invalid arguments argc==2\n", "%USAGE%", 255},
        {"six words", {"-r", "a", "b", "c", "d"}, "invalid arguments argc==6\n", "%USAGE%", 255},
        {"-r with four words", {"-r", "a", "b"}, "invalid arguments argc==4\n", "%USAGE%", 255},
        {"-d with directory and a stray word", {"-d", "a.img", "out", "extra"}, "invalid arguments argc==5\n",
         "%USAGE%", 255},
        {"no command, six words", {"list", "a", "b", "c", "d", "e"}, "invalid arguments argc==7\n", "%USAGE%", 255},
        // A first word that is no command is a failure, as -? is.
        {"question mark", {"-?", "y"}, "", "%USAGE%", 255},
        {"misspelt command", {"--lsit", "x.img"}, "", "%USAGE%", 255},
        {"command without its dash", {"list", "x.img"}, "", "%USAGE%", 255},
        {"flag compared whole", {"-cc", "y"}, "", "%USAGE%", 255},
        {"flag is case-sensitive", {"-C", "y"}, "", "%USAGE%", 255},
        {"--help with more words", {"--help", "extra"}, "", "%USAGE%", 255},
        {"-h with more words", {"-h", "extra"}, "", "%USAGE%", 255},
        {"--version with more words", {"--version", "extra"}, "", "%USAGE%", 255},
        // The commands of options count their operands.
        {"-l without its archive", {"-l"}, "", form_usage(kListForm), 255},
        {"-l with two archives", {"-l", "a.img", "b.img"}, "", form_usage(kListForm), 255},
        {"-v with two archives", {"-v", "a.img", "b.img"}, "",
         form_usage(kVerifyForm), 255},
        {"--sign without its key", {"--sign", "a.img"}, "", form_usage(kSignForm), 255},
        {"--sign with a fourth operand", {"--sign", "a.img", "k.pem", "a.sig", "more"}, "",
         form_usage(kSignForm), 255},
        {"--sign-input without its archive", {"--sign-input"}, "", form_usage(kSignInputForm), 255},
        {"--sign-input with two archives", {"--sign-input", "a.img", "b.img"}, "", form_usage(kSignInputForm),
         255},
        {"--attach-sig without its key", {"--attach-sig", "a.img", "s.sig"}, "",
         form_usage(kAttachForm), 255},
        {"--attach-sig with a fifth operand", {"--attach-sig", "a.img", "s.sig", "k.pub", "a.sig", "more"}, "",
         form_usage(kAttachForm), 255},
        {"--verify-sig without its archive", {"--verify-sig"}, "",
         form_usage(kVerifySigForm), 255},
        {"--delta without its output", {"--delta", "a.img", "b.img"}, "",
         form_usage("--delta <base image> <new image> <delta> [--memory <MiB>]"), 255},
        {"--apply-delta with a fourth operand", {"--apply-delta", "a.img", "d.delta", "b.img", "more"}, "",
         form_usage("--apply-delta <base image> <delta> <new image> [--memory <MiB>]"), 255},
        {"--sbom without its archive", {"--sbom"}, "", form_usage(kSbomForm),
         255},
        {"--sbom with a third operand", {"--sbom", "a.img", "a.json", "more"}, "",
         form_usage(kSbomForm), 255},
        {"--keygen with one name", {"--keygen", "k.pem"}, "",
         form_usage("--keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>"), 255},
        {"--keygen with four operands", {"--keygen", "ed25519", "k.pem", "k.pub", "more"}, "",
         form_usage("--keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>"), 255},
        {"-c on a missing archive", {"-c", "/nonexistent/x.img"}, "",
         "Err:/nonexistent/x.img is not found!\nthe image check fail!!\n", 255},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> argv = {kFwpack};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv, dir.path().string());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, expand(c.err, kFwpack));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(Cli, UsageNamesTheInvocationWord) {
    TempDir dir;
    // Invoke through a symlink so argv[0] differs from the binary's file name.
    std::string link = dir / "packtool";
    ASSERT_EQ(sh("ln -s '" + kFwpack + "' '" + link + "'").status, 0);
    RunResult r = run({link, "-?", "z"});
    EXPECT_EQ(r.err, fwpack_usage(link));
    EXPECT_EQ(r.status, 255);
}

TEST(Cli, MissingInputWarningsUseTheirOwnChannelAndSpacing) {
    TempDir dir;
    // -d: standard output, with a space before the line end.
    RunResult d = run({kFwpack, "-d", "/nonexistent/a.img"}, dir.path().string());
    EXPECT_EQ(d.out.rfind("Err:/nonexistent/a.img is not found! \n", 0), 0u) << d.out;
    EXPECT_NE(d.status, 0);
    // -r: standard error, with the space; then the packer runs and fails on its own terms.
    RunResult p = run({kFwpack, "-r", "/nonexistent/image.cfg", dir.path().string() + "/", dir / "o.img"});
    EXPECT_EQ(p.err.rfind("Err:/nonexistent/image.cfg is not found! \n", 0), 0u) << p.err;
    EXPECT_EQ(p.out.rfind("image_pack cfg: /nonexistent/image.cfg\n", 0), 0u) << p.out;
    EXPECT_NE(p.status, 0);
    EXPECT_FALSE(file_exists(dir / "o.img"));
}

// ---------------------------------------------------------------------------------------------
// Quiet mode.

// The files under `root`, by their paths from it.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root));
    std::sort(names.begin(), names.end());
    return names;
}

// A directory of inputs for every command: sources, configurations, two images packed from them, a
// damaged copy, a key pair, a signed image and a delta.
void make_inputs(const TempDir& base) {
    fs::create_directories(base.path() / "out");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"src/a.bin", "alpha"}, {"src/b.bin", "bravo"}, {"src2/a.bin", "alpha"}, {"src2/b.bin", "bravo too"}}) {
        fs::create_directories((base.path() / name).parent_path());
        write_file(base / name, bytes);
    }
    write_file(base / "image.cfg",
               "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a") + "[LIST_VERIFY]\n" + cfg_line("b.bin", "B", "b"));
    write_file(base / "plain.cfg", "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a"));
    const std::string d = base.path().string();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-r", "image.cfg", "src/", "good.img"},
                                               {"-r", "image.cfg", "src2/", "next.img"},
                                               {"--delta", "good.img", "next.img", "d.delta"},
                                               {"--keygen", "key.pem", "key.pub"},
                                               {"-r", "image.cfg", "src/", "signed.img"},
                                               {"--sign", "signed.img", "key.pem"}}) {
        std::vector<std::string> argv = {kFwpack};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(run(argv, d).status, 0) << args[0];
    }
    std::string bad = read_file(base / "good.img");
    bad.back() ^= 1;
    write_file(base / "bad.img", bad);
}

// -q: only failures and warnings; what a command is asked to print is printed as without it. It
// stands before the command word, or among the options of a command that takes options.
TEST(Cli, QuietPrintsOnlyFailuresAndWarnings) {
    TempDir base;
    make_inputs(base);
    const std::string good = read_file(base / "good.img"), bad = read_file(base / "bad.img");
    const std::string badCheck = "image bad.img: its checksum does not match (computed 0x" +
                                 hex(reference_image_crc(bad)) + ", stored 0x" + hex(le32(good, 0)) +
                                 ")\ncrc check fail !!! \nthe image check fail!!\n";
    const std::string asWithout = "(as without -q)";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // asWithout: what the same words without -q print
        std::string err;  // %USAGE%: the usage text
        int status;
        std::vector<std::string> written;  // what the run adds
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"-q", "-r", "image.cfg", "src", "new.img"}, "", "", 0, {"new.img"}},
        {{"--quiet", "-r", "image.cfg", "src/", "new.img"}, "", "", 0, {"new.img"}},
        // The parser's note is a warning; a missing source, a failure on standard output.
        {{"-q", "-r", "plain.cfg", "src/", "new.img"}, "image.cfg parse: no [LIST_VERIFY] node \n", "", 0, {"new.img"}},
        {{"-q", "-r", "image.cfg", "none/", "new.img"}, "Err:none/a.bin is not found! \n", "image check file error! \n",
         255, {}},
        // -r, -d and -c count their words: -q after the command word is one of them.
        {{"-r", "image.cfg", "src/", "new.img", "-q"}, "invalid arguments argc==6\n", "%USAGE%", 255, {}},
        {{"-c", "good.img", "-q"}, asWithout, "", 0, {}},
        {{"-q", "-c", "good.img"}, "", "", 0, {}},
        {{"-q", "-c", "bad.img"}, "", badCheck, 255, {}},
        {{"-q", "-d", "good.img", "out"}, "", "", 0, {"out/a.A", "out/b.B", "out/image.cfg"}},
        {{"-q", "-d", "none.img", "out"}, "Err:none.img is not found! \n",
         "image open error! [No such file or directory]\nthe image check fail!!\n", 255, {}},
        {{"-v", "good.img", "-q"}, "", "", 0, {}},
        {{"-q", "-v", "bad.img", "--json"}, asWithout, "", 255, {}},
        {{"-v", "--quiet", "bad.img"}, "", badCheck, 255, {}},
        {{"-l", "good.img", "-q"}, asWithout, "", 0, {}},
        {{"-l", "good.img", "--", "-q"}, "",
         "usage: " + kFwpack + " -l <archive> [--sig <sigfile>] [--key <public key>]... [--json] (see " + kFwpack +
             " --help)\n", 255, {}},
        {{"-x", "good.img", "B", "b", "b.out", "-q"}, "", "", 0, {"b.out"}},
        {{"-q", "-x", "good.img", "A", "a", "-"}, "alpha", "", 0, {}},
        {{"-q", "--keygen", "new.pem", "new.pub"}, "", "", 0, {"new.pem", "new.pub"}},
        {{"--sign", "good.img", "key.pem", "-q"}, "", "", 0, {"good.img.sig"}},
        {{"-q", "--sign-input", "good.img"}, asWithout, "", 0, {}},
        {{"--verify-sig", "-q", "signed.img", "key.pub"}, "", "", 0, {}},
        {{"-q", "--verify-sig", "good.img", "key.pub"}, "",
         "the signature verify fail!! cannot read signature file good.img.sig: No such file or directory\n", 22, {}},
        {{"--delta", "good.img", "next.img", "new.delta", "-q"}, "", "", 0, {"new.delta"}},
        {{"-q", "--apply-delta", "good.img", "d.delta", "new.img"}, "", "", 0, {"new.img"}},
        {{"-q", "--sbom", "good.img"}, asWithout, "", 0, {}},
        {{"-q", "--help"}, asWithout, "", 0, {}},
        {{"-q"}, "invalid arguments argc==1\n", "%USAGE%", 255, {}},
    };
    // clang-format on
    const std::vector<std::string> inputs = files_under(base.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir, loudDir;
        fs::copy(base.path(), dir.path(), fs::copy_options::recursive);
        fs::copy(base.path(), loudDir.path(), fs::copy_options::recursive);
        std::vector<std::string> argv = {kFwpack}, loud = {kFwpack};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        for (const std::string& a : c.args)
            if (a != "-q" && a != "--quiet") loud.push_back(a);
        const std::string expected = c.out == asWithout ? run(loud, loudDir.path().string()).out : c.out;
        RunResult r = run(argv, dir.path().string());
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, expand(c.err, kFwpack));
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> names = inputs;
        names.insert(names.end(), c.written.begin(), c.written.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(files_under(dir.path()), names);
    }
}

// ---------------------------------------------------------------------------------------------
// The image check.

std::string sound_image() {
    ImagePlan plan;
    plan.items = {{.mainType = "KERNEL", .subType = "boot", .data = "hello world"},
                  {.mainType = "ROOTFS", .subType = "system", .data = std::string(1000, 'x')}};
    return build_image(plan);
}

// A damaged file is named, with what is wrong with it, before the check's fixed text.
TEST(Cli, CheckReportsEachKindOfDamage) {
    TempDir dir;
    const std::string good = sound_image();
    const std::string path = dir / "image.bin";
    const std::string lines = "crc32==0x%C\nImageDecoder->VoraFirmwareImg->crc==0x%S\n";

    std::string flippedData = good;
    flippedData[flippedData.size() - 1] ^= 0x01;
    std::string flippedCrc = good;
    flippedCrc[2] ^= 0x40;
    std::string badMagic = good.substr(0, 64);
    put_le32(badMagic, 8, 0x12345678);
    const std::string cut = good.substr(0, good.size() - 100);
    const std::string longer = good + "tail";

    struct Case {
        const char* name;
        std::string bytes;
        std::string out;  // %C: the checksum of the bytes, %S: the stored one
        std::string err;  // $IMG: the image's path
        int status;
    };
    const std::string crcFail = "crc check fail !!! \nthe image check fail!!\n";
    const std::string size = std::to_string(good.size());
    // clang-format off
    const std::vector<Case> cases = {
        {"sound image", good, lines + "the image check ok!\n", "", 0},
        {"flipped data byte", flippedData, lines,
         "image $IMG: its checksum does not match (computed 0x%C, stored 0x%S)\n" + crcFail, 255},
        {"flipped crc byte", flippedCrc, lines,
         "image $IMG: its checksum does not match (computed 0x%C, stored 0x%S)\n" + crcFail, 255},
        {"cut short", cut, lines,
         "image $IMG: cut short (" + std::to_string(cut.size()) + " bytes, its header says " + size + ")\n" + crcFail,
         255},
        {"bytes after its end", longer, lines,
         "image $IMG: longer than its header says (" + std::to_string(longer.size()) + " bytes, its header says " +
             size + ")\n" + crcFail, 255},
        {"wrong magic", badMagic, "",
         "image $IMG: wrong magic number 0x12345678 (not an image)\nthe magic number is not match \n"
         "the image check fail!!\n", 255},
        // Bytes 8 to 11 of an image.cfg: "RMAL".
        {"not an image", "[LIST_NORMAL]\r\nfile=\"boot.img\"\t\tmain_type=\"KERNEL\"\t\tsub_type=\"boot\"\r\n"
                         "[LIST_VERIFY]\r\n", "",
         "image $IMG: wrong magic number 0x4c414d52 (not an image)\nthe magic number is not match \n"
         "the image check fail!!\n", 255},
        {"shorter than a header", good.substr(0, 63), "",
         "image $IMG: too short for an image (63 bytes, its header alone is 64)\n"
         "cannot read 64 bytes  [unexpected end of file]\nthe image check fail!!\n", 255},
        {"empty file", "", "",
         "image $IMG: too short for an image (0 bytes, its header alone is 64)\n"
         "cannot read 64 bytes  [unexpected end of file]\nthe image check fail!!\n", 255},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        const auto expand = [&](std::string text) {
            const std::pair<std::string, std::string> keys[] = {
                {"$IMG", path},
                {"%C", c.bytes.size() >= 64 ? hex(reference_image_crc(c.bytes)) : ""},
                {"%S", c.bytes.size() >= 64 ? hex(le32(c.bytes, 0)) : ""}};
            for (const auto& [key, value] : keys)
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
            return text;
        };
        RunResult r = run({kFwpack, "-c", path}, dir.path().string());
        EXPECT_EQ(r.out, expand(c.out));
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing written";
    }
}

TEST(Cli, CheckIgnoresWordsAfterTheArchive) {
    TempDir dir;
    write_file(dir / "a.img", sound_image());
    RunResult r = run({kFwpack, "-c", dir / "a.img", "more", "words"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("the image check ok!\n"), std::string::npos);
}

TEST(Cli, CheckOnADirectoryFails) {
    TempDir dir;
    RunResult r = run({kFwpack, "-c", dir.path().string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("the image check fail!!\n"), std::string::npos);
}

TEST(Cli, EmptyImageIsSixtyFourBytes) {
    TempDir dir;
    const std::string img = build_image(ImagePlan{});
    ASSERT_EQ(img.size(), 64u);
    EXPECT_EQ(le64(img, 12), 64u);
    write_file(dir / "e.img", img);
    EXPECT_EQ(run({kFwpack, "-c", dir / "e.img"}).status, 0);
}

// An image whose data area reaches past 4 GiB: a file with a hole made by truncate, so it costs no
// disk. Its seal is computed here by the independent oracle, zero bytes included.
TEST(Cli, CheckAnImageLargerThanFourGiB) {
    TempDir dir;
    const uint64_t size = (5ull << 30) + 3;
    ImagePlan plan;
    plan.items = {{.mainType = "BIG", .subType = "zeros", .data = "", .itemSize = size - 64 - 128}};
    plan.imageSize = size;
    plan.seal = false;
    std::string head = build_image(plan);
    ASSERT_EQ(head.size(), 192u);
    uint32_t reg = reference_crc(0xFFFFFFFFu, head.data() + 4, head.size() - 4);
    put_le32(head, 0, reference_crc_zeros(reg, size - head.size()));
    const std::string path = dir / "big.img";
    write_file(path, head);
    ASSERT_EQ(sh("truncate -s " + std::to_string(size) + " '" + path + "'").status, 0);

    RunResult r = run({kFwpack, "-c", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "crc32==0x" + hex(le32(head, 0)) + "\nImageDecoder->VoraFirmwareImg->crc==0x" +
                         hex(le32(head, 0)) + "\nthe image check ok!\n");

    // One byte set past 4 GiB must be seen.
    ASSERT_EQ(sh("printf '\\001' | dd of='" + path + "' bs=1 seek=" + std::to_string((4ull << 30) + 12345) +
                 " conv=notrunc status=none")
                  .status,
              0);
    r = run({kFwpack, "-c", path});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("crc check fail !!! \n"), std::string::npos);
}

}  // namespace
