// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwverify as an updater runs it: the image on standard input, items into a directory or one file
// only when the whole image is accepted, refusals the signature file and the policy decide before
// any image byte is read (standard input held open by the test), the statuses and usage errors,
// the bound on the signature file, and one image of more than 4 GiB streamed through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/signature_limit.h"
#include "image_builder.h"
#include "signed_image.h"

using namespace fwvtest;
using testutil::read_file;
using testutil::RunResult;
using testutil::write_file;

namespace {

// Quoted for the shell (appended piece by piece: g++ 12 warns falsely, -Wrestrict, on "'" + s).
std::string q(const std::string& s) {
    std::string quoted(1, '\'');
    quoted += s;
    quoted += '\'';
    return quoted;
}

// fwverify with the file `image` on standard input.
RunResult verify(const std::string& image, const std::vector<std::string>& args) {
    std::string line = q(kFwverify);
    for (const std::string& a : args) {
        line += ' ';
        line += q(a);
    }
    line += " < ";
    line += q(image);
    return testutil::sh(line);
}

struct SignedExample {
    Example ex;
    const KeyPair& k = key(algorithms().front());
    std::string sig = ex.dir / "ex.img.sig";
    SignedExample() {
        const std::string m = with_attributes(ex.manifest, {{"compatible", "board-a"}, {"version", "7"}});
        write_file(sig, signature_file(m, {signature_line(m, k)}));
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const {
        std::vector<std::string> a = {"--key", k.publicPem, "--sig", sig};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// The entries of a directory with their contents.
std::map<std::string, std::string> listing(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : testutil::fs::directory_iterator(dir)) files[e.path().filename()] = read_file(e.path());
    return files;
}

TEST(FwverifyTool, OutDirGetsTheFilesFwpackUnpacks) {
    SignedExample s;
    const std::string out = s.ex.dir / "out", unpacked = s.ex.dir / "unpacked";
    testutil::fs::create_directory(out);
    testutil::fs::create_directory(unpacked);
    const RunResult r = verify(s.ex.path, s.args({"--compatible", "board-a", "--min-version", "7", "--out-dir", out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("attr compatible=board-a\nattr version=7\nthe image verify ok! 14060 bytes"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(testutil::run({testutil::kFwpack, "-d", s.ex.path, unpacked}).status, 0);
    std::map<std::string, std::string> expected = listing(unpacked);
    expected.erase("image.cfg");
    EXPECT_EQ(listing(out), expected);
}

TEST(FwverifyTool, RefusedImageLeavesTheOutputsAsTheyWere) {
    SignedExample s;
    const std::string out = s.ex.dir / "out", target = s.ex.dir / "settings.out";
    testutil::fs::create_directory(out);
    write_file(out / testutil::fs::path("boot.KERNEL"), "the running kernel");
    write_file(target, "old settings");
    std::string damaged = s.ex.image;
    damaged[damaged.size() - 1] ^= 1;  // the last byte: every item before it checked
    write_file(s.ex.dir / "bad.img", damaged);
    const auto before = listing(out);
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"--out-dir", out}, {"--item", "CONFIG", "settings", target}}) {
        const RunResult r = verify(s.ex.dir / "bad.img", s.args(outputs));
        EXPECT_EQ(r.status, 27) << r.err;
        EXPECT_NE(r.err.find("image -: "), std::string::npos) << r.err;
        EXPECT_EQ(listing(out), before);
        EXPECT_EQ(read_file(target), "old settings");
    }
    const RunResult toStdout = verify(s.ex.dir / "bad.img", s.args({"--item", "CONFIG", "settings", "-"}));
    EXPECT_EQ(toStdout.status, 27);
    EXPECT_EQ(toStdout.out, "");
}

// Types fwpack -d refuses as file names refuse the image in --out-dir too, and nothing is written.
TEST(FwverifyTool, OutDirRefusesWhatFwpackUnpackRefuses) {
    const KeyPair& k = key(algorithms().front());
    struct Case {
        const char* main;
        const char* sub;
        const char* reason;
    };
    const Case cases[] = {
        {"IMG", "../evil", "'/' in the file name"},
        {"IMG", "bad\x1b[2J", "a control character in the file name"},
        {"cfg", "image", "its file name image.cfg is the configuration file's"},
        {"KERNEL", "boot", "its file boot.KERNEL is written by an earlier item too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        TempDir dir;
        testutil::ImagePlan plan;
        plan.items = {{"KERNEL", "boot", "kernel"}, {c.main, c.sub, "other"}};
        write_file(dir / "i.img", testutil::build_image(plan));
        const std::string manifest = manifest_of(dir / "i.img");
        write_file(dir / "i.sig", signature_file(manifest, {signature_line(manifest, k)}));
        testutil::fs::create_directory(dir / "out");
        const RunResult r =
            verify(dir / "i.img", {"--key", k.publicPem, "--sig", dir / "i.sig", "--out-dir", dir / "out"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("cannot unpack item ["), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_TRUE(listing(dir / "out").empty());
    }
}

TEST(FwverifyTool, OneItemToAFileOrStandardOutput) {
    SignedExample s;
    const std::string boot = read_file(testutil::kSourceDir + "/examples/payloads/boot.img");
    const RunResult file = verify(s.ex.path, s.args({"--item", "KERNEL", "recovery", s.ex.dir / "r.out"}));
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(read_file(s.ex.dir / "r.out"), boot);  // the data it shares with entry 0
    const RunResult out = verify(s.ex.path, s.args({"--item", "CONFIG", "settings", "-"}));
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, read_file(testutil::kSourceDir + "/examples/payloads/settings.txt"));
    EXPECT_NE(out.err.find("the image verify ok!"), std::string::npos);
}

// -q leaves out the attributes and the closing line; a refusal is told as ever, the item asked for
// is written as ever.
TEST(FwverifyTool, QuietPrintsOnlyFailures) {
    SignedExample s;
    const std::string settings = read_file(testutil::kSourceDir + "/examples/payloads/settings.txt");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"accepted", s.args({"-q", "--compatible", "board-a"}), "", "", 0},
        {"item to standard output", s.args({"--item", "CONFIG", "settings", "-", "--quiet"}), settings, "", 0},
        {"refused", s.args({"-q", "--compatible", "board-b"}), "",
         "signature file " + s.sig + ": the image is for another board\n", 29},
        {"usage error", s.args({"-q", "--threshold", "0"}), "",
         "option --threshold: needs a number from 1 to 16 (see fwverify --help)\n", 255},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = verify(s.ex.path, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // The same item to a file: written, and nothing said.
    const RunResult file = verify(s.ex.path, s.args({"-q", "--item", "CONFIG", "settings", s.ex.dir / "s.out"}));
    EXPECT_EQ(file.out + file.err, "");
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(read_file(s.ex.dir / "s.out"), settings);
}

// Runs fwverify on a pipe the test keeps open and never writes to; what it said and its status
// (124 when it waited on the pipe until timeout ended it).
int run_on_open_pipe(const std::vector<std::string>& args, std::string* err) {
    int in[2], errors[2];
    if (pipe(in) != 0 || pipe(errors) != 0) return -1;
    std::vector<std::string> words = {"timeout", "30", kFwverify};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(errors[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        for (int fd : {in[0], in[1], errors[0], errors[1], null}) close(fd);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp("timeout", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(errors[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) err->append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(errors[0]);
    close(in[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FwverifyTool, RefusalsOfTheSignatureFileAndPolicyComeBeforeTheImage) {
    SignedExample s;
    const KeyPair& other = key(algorithms().front(), "b");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"wrong board", s.args({"--compatible", "board-b"}), 29},
        {"version below the floor", s.args({"--min-version", "8"}), 30},
        {"too few signatures", s.args({"--key", other.publicPem, "--threshold", "2"}), 28},
        {"untrusted", {"--key", other.publicPem, "--sig", s.sig}, 26},
        {"no signature file", {"--key", other.publicPem, "--sig", s.ex.dir / "none.sig"}, 22},
        {"not a key", {"--key", s.sig, "--sig", s.sig}, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(run_on_open_pipe(c.args, &err), c.status) << err;
        EXPECT_NE(err, "");
    }
}

TEST(FwverifyTool, UsageErrorsStatusesAndHelp) {
    SignedExample s;
    const std::string dir = s.ex.dir.path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {s.args({"--threshold", "0"}), 255, "option --threshold: needs a number from 1 to 16"},
        {s.args({"--min-version", "18446744073709551616"}), 255, "option --min-version: needs an unsigned 64-bit"},
        {s.args({"--min-version", "-1"}), 255, "option --min-version"},
        {s.args({"--compatible", ""}), 255, "option --compatible"},
        {s.args({"--out-dir", dir, "--item", "A", "B", "c"}), 255, "and --item cannot go together"},
        {s.args({"--frobnicate"}), 255, "option --frobnicate: unknown"},
        {{"--key", s.k.publicPem}, 255, "option --sig: is needed"},
        {{"--sig", s.sig}, 20, "no trusted key given"},
        {s.args({"--out-dir", dir + "/missing"}), 255, "cannot open out directory"},
        {s.args({"--item", "NONE", "such", dir + "/x"}), 255, "the signed manifest has no such item"},
        {s.args({"--key", dir + "/missing.pub"}), 21, "cannot use key"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = verify(s.ex.path, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const RunResult help = testutil::run({kFwverify, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fwverify --key PUBLIC_KEY", 0), 0u) << help.out;
    const RunResult version = testutil::run({kFwverify, "--version"});
    EXPECT_EQ(version.out, "fwverify " FWPACK_VERSION_TEXT " (crypto: " + kCrypto + ")\n");
}

// fwverify reads no more of a signature file than the longest one of the image its head declares,
// the bound fwpack keeps to: the 89 MB signature file of 240 000 entries with long types is read
// and checked; one byte past the bound is refused by both, as is a file whose head declares no
// image past the bound of an empty one.
TEST(FwverifyTool, SignatureFileBoundedByTheImageItDeclares) {
    TempDir dir;
    const KeyPair& k = key(algorithms().front());
    const std::string many = dir / "many.img";
    write_file(many, testutil::build_image(testutil::long_types_plan(240000)));
    const RunResult sign = testutil::run({testutil::kFwpack, "--sign", many, k.privatePem});
    ASSERT_EQ(sign.status, 0) << sign.err;
    struct stat st;
    ASSERT_EQ(stat((many + ".sig").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 64 << 20);
    const RunResult big = verify(many, {"--key", k.publicPem, "--sig", many + ".sig"});
    EXPECT_EQ(big.status, 0) << big.err.substr(0, 500);
    EXPECT_NE(big.out.find("the image verify ok! "), std::string::npos) << big.out.substr(0, 500);

    SignedExample s;
    const std::string signatures = read_file(s.sig), junk = dir / "junk.sig";
    struct Case {
        const char* name;
        std::string head;
        uint64_t bound;
        bool host;  // fwpack's bound is the same: it takes it from the image itself
    };
    const Case cases[] = {
        {"the example's", signatures, signature_file_limit(s.ex.image.size(), 5), true},
        {"no image declared", "fwpack-signatures 1\n", signature_file_limit(0, 0), false},
    };
    for (const Case& c : cases) {
        for (const uint64_t size : {c.bound, c.bound + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            write_file(junk, c.head + std::string(size - c.head.size(), 'x'));
            const std::string tooLong = "cannot read signature file " + junk + ": longer than " +
                                        std::to_string(c.bound) + " bytes" + kSignatureFileTooLong + "\n";
            const RunResult device = verify(s.ex.path, {"--key", s.k.publicPem, "--sig", junk});
            EXPECT_EQ(device.status, 23);
            EXPECT_EQ(device.err == tooLong, size > c.bound) << device.err.substr(0, 300);
            if (!c.host) continue;
            const RunResult host =
                testutil::run({testutil::kFwpack, "--verify-sig", s.ex.path, s.k.publicPem, "--sig", junk});
            EXPECT_EQ(host.status, 23);
            EXPECT_EQ(host.err == "the signature verify fail!! " + tooLong, size > c.bound) << host.err.substr(0, 300);
        }
    }
}

// Configured with FWVERIFY_STATIC, fwverify is linked whole (no program interpreter, no shared
// library needed), as a device runs it; the other tests run that very program.
TEST(FwverifyTool, LinkedStaticallyWhenConfigured) {
    if (!FWVERIFY_STATIC_LINK) GTEST_SKIP() << "this build links fwverify dynamically";
    const RunResult elf = testutil::run({"readelf", "-W", "--program-headers", "--dynamic", kFwverify});
    ASSERT_EQ(elf.status, 0) << elf.err;
    EXPECT_EQ(elf.out.find("INTERP"), std::string::npos) << elf.out;
    EXPECT_EQ(elf.out.find("(NEEDED)"), std::string::npos) << elf.out;
}

// An image of more than 4 GiB (a sparse file: holes for its zeros) with an item past 4 GiB,
// signed as fwpack makes its manifest, streamed through whole.
TEST(FwverifyTool, ImageOverFourGibibytes) {
    TempDir dir;
    const uint64_t bigSize = (uint64_t{4} << 30) + 4096, tailOffset = 320 + bigSize;
    std::string head(320, '\0');
    testutil::put_le32(head, 8, 0x27B51956u);
    testutil::put_le32(head, 4, 1);
    testutil::put_le64(head, 12, tailOffset + 5);
    testutil::put_le32(head, 20, 4);
    testutil::put_le32(head, 24, 2);
    const auto entry = [&](size_t at, uint32_t id, uint32_t type, uint64_t offset, uint64_t size, const char* main,
                           const char* sub) {
        testutil::put_le32(head, at, id);
        testutil::put_le32(head, at + 4, type);
        testutil::put_le64(head, at + 16, offset);
        testutil::put_le64(head, at + 24, size);
        head.replace(at + 32, strlen(main), main);
        head.replace(at + 64, strlen(sub), sub);
    };
    entry(64, 0, 254, 320, bigSize, "ROOTFS", "system");
    entry(192, 1, 0, tailOffset, 5, "CONFIG", "tail");
    const std::string path = dir / "big.img";
    {
        write_file(path, head);
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "tail\n", 5, static_cast<off_t>(tailOffset)), 5);
        close(fd);
    }
    const std::string manifest = manifest_of(path);
    ASSERT_NE(manifest.find("bytes=4294971712+5"), std::string::npos) << manifest;
    const KeyPair& k = key(algorithms().front());
    write_file(dir / "big.sig", signature_file(manifest, {signature_line(manifest, k)}));
    testutil::fs::create_directory(dir / "out");
    const RunResult r = verify(path, {"--key", k.publicPem, "--sig", dir / "big.sig", "--out-dir", dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/tail.CONFIG"), "tail\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "out/system.ROOTFS").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), bigSize);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);  // its zeros stay holes
}

}  // namespace
