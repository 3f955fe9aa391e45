// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Signed attributes and the policy that checks them: attributes signed with --attr round trip
// through every policy option with its own status and JSON word, every signature of a file signs
// the same attributes, thresholds count keys not names, a signature openssl makes of
// --sign-input's bytes attaches, and -l shows a file's attributes as checked only under --key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "sign_fixture.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The JSON document's members the policy tests look at, through python3.
std::string summary(const Signed& s, const std::string& doc) {
    write_file(s.dir / "doc.json", doc);
    const RunResult r =
        sh("python3 -c 'import json,sys; d=json.load(sys.stdin); "
           "print(d[\"status\"], d[\"failure\"], sorted((d[\"attributes\"] or {}).items()))' < " +
           q(s.dir / "doc.json"));
    return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

TEST(SignedAttributes, RoundTripUnderEachPolicy) {
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    const RunResult sign = fw({"--sign", s.img, a + ".pem", "--attr", "version=4294967297", "--attr=compatible=board-A",
                               "--attr", "note=two words"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    // The attribute lines stand after the first line, in name order, values in hex.
    const std::string input = fw({"--sign-input", s.img, "--attr", "note=two words", "--attr", "compatible=board-A",
                                  "--attr", "version=4294967297"})
                                  .out;
    EXPECT_EQ(input.rfind("fwpack-manifest 1\nattr compatible=626f6172642d41\nattr note=74776f20776f726473\n"
                          "attr version=34323934393637323937\nimage size=14060 ",
                          0),
              0u)
        << input;
    EXPECT_NE(read_file(s.sig).find("\n" + input), std::string::npos) << "the file signs what --sign-input prints";

    struct Case {
        const char* name;
        std::vector<std::string> policy;
        int status;
        std::string failure, reason;  // the JSON word and the verdict's reason
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no policy", {}, 0, "None", "the image matches its signed manifest and 1 of 1 signature is valid"},
        {"all of it", {"--compatible", "board-A", "--min-version", "4294967297", "--threshold", "1"}, 0, "None", ""},
        {"floor 0", {"--min-version", "0"}, 0, "None", ""},
        {"another board", {"--compatible", "board-B"}, 29, "compatible", "the signed compatible string is \"board-A\", not \"board-B\""},
        {"case matters", {"--compatible", "board-a"}, 29, "compatible", ""},
        {"a prefix is not the board", {"--compatible", "board"}, 29, "compatible", ""},
        {"a floor above 2^32 is not cut", {"--min-version", "4294967298"}, 30, "version", "the signed version 4294967297 is below --min-version 4294967298"},
        {"the highest floor", {"--min-version", "18446744073709551615"}, 30, "version", ""},
        {"two keys wanted", {"--threshold", "2"}, 28, "threshold", "valid signatures by 1 trusted key, and --threshold wants 2"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--verify-sig", s.img, a + ".pub"};
        args.insert(args.end(), c.policy.begin(), c.policy.end());
        const RunResult text = fw(args);
        EXPECT_EQ(text.status, c.status) << text.err;
        if (!c.reason.empty()) {
            EXPECT_NE((text.out + text.err).find(c.reason + "\n"), std::string::npos) << text.out << text.err;
        }
        if (c.status) {
            EXPECT_EQ(text.out.find("ok   entry"), std::string::npos) << "the image was read";
        }
        args.push_back("--json");
        if (have_program("python3")) {
            // The attributes are shown once a signature vouches for them.
            const std::string shown = c.status == 28 ? "[]"
                                                     : "[('compatible', 'board-A'), ('note', 'two words'), "
                                                       "('version', '4294967297')]";
            EXPECT_EQ(summary(s, fw(args).out), std::to_string(c.status) + " " + c.failure + " " + shown + "\n");
        }
        // -v --key takes the same options, with the same status.
        std::vector<std::string> v = {"-v", s.img, "--key", a + ".pub"};
        v.insert(v.end(), c.policy.begin(), c.policy.end());
        EXPECT_EQ(fw(v).status, c.status);
    }

    // Signatures of one file sign one manifest: the same attributes in another order add one,
    // others are refused and leave the file as it was.
    const RunResult same = fw({"--sign", s.img, b + ".pem", "--attr", "note=two words", "--attr", "version=4294967297",
                               "--attr", "compatible=board-A"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("(2 signatures)"), std::string::npos);
    const std::string before = read_file(s.sig);
    for (const std::vector<std::string>& attrs :
         {std::vector<std::string>{"--attr", "compatible=board-A", "--attr", "version=4294967297"},
          std::vector<std::string>{"--attr", "compatible=board-A", "--attr", "version=4294967298", "--attr",
                                   "note=two words"},
          std::vector<std::string>{}}) {
        std::vector<std::string> args = {"--sign", s.img, b + ".pem"};
        args.insert(args.end(), attrs.begin(), attrs.end());
        const RunResult other = fw(args);
        EXPECT_EQ(other.status, 27);
        EXPECT_EQ(other.err, "signature file " + s.sig +
                                 ": its signatures sign other attributes; not changed (sign with the same --attr "
                                 "values, or into another file)\n");
        EXPECT_EQ(read_file(s.sig), before);
    }
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", b + ".pub", "--threshold", "2", "--compatible", "board-A"}).status,
              0);
}

TEST(SignedAttributes, MissingOnesFailThePolicyThatWantsThem) {
    Signed s;
    const std::string a = s.key("a");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--compatible", "board-A"}, "the signed manifest has no compatible string (--compatible \"board-A\")"},
        {{"--min-version", "1"}, "the signed manifest has no version (--min-version 1)"},
    };
    for (const auto& [policy, reason] : cases) {
        std::vector<std::string> args = {"--verify-sig", s.img, a + ".pub"};
        args.insert(args.end(), policy.begin(), policy.end());
        const RunResult r = fw(args);
        EXPECT_EQ(r.status, policy[0] == "--compatible" ? 29 : 30);
        EXPECT_EQ(r.err, "the signature verify fail!! " + reason + "\n");
    }
    // A file without attributes is as before: no floor, no board, and it verifies.
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--min-version", "0"}).status, 0);
}

// A policy refusal is decided by the signature file alone: with every byte after the header
// changed, the image would not match, yet the refusal names the policy.
TEST(SignedAttributes, ThePolicyComesBeforeTheImage) {
    Signed s;
    const std::string a = s.key("a");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem", "--attr", "compatible=board-A", "--attr", "version=7"}).status, 0);
    std::string bytes = read_file(s.img);
    for (size_t i = 64; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    write_file(s.img, bytes);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--compatible", "board-B"}).status, 29);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--min-version", "8"}).status, 30);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--threshold", "2"}).status, 28);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--compatible", "board-A"}).status, 27);
}

TEST(SignedAttributes, OptionsThatWillNotDo) {
    Signed s;
    const std::string a = s.key("a");
    const std::string over(1025, 'v');
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--sign", s.img, a + ".pem", "--attr", "Board=x"}, "option --attr Board=x: not an attribute name (a to z, then up to 31 of a-z 0-9 _ . -)\n"},
        {{"--sign", s.img, a + ".pem", "--attr", "9lives=x"}, "option --attr 9lives=x: not an attribute name"},
        {{"--sign", s.img, a + ".pem", "--attr", std::string(33, 'n') + "=x"}, ": not an attribute name"},
        {{"--sign", s.img, a + ".pem", "--attr", "noequals"}, "option --attr noequals: not NAME=VALUE\n"},
        {{"--sign", s.img, a + ".pem", "--attr", "big=" + over}, ": a value longer than 1024 bytes\n"},
        {{"--sign", s.img, a + ".pem", "--attr", "compatible="}, "option --attr compatible=: an empty compatible string\n"},
        {{"--sign-input", s.img, "--attr", "version=01"}, "option --attr version=01: a version that is not a decimal number"},
        {{"--sign-input", s.img, "--attr", "version=18446744073709551616"}, ": a version that is not a decimal number"},
        {{"--sign-input", s.img, "--attr", "version=-1"}, ": a version that is not a decimal number"},
        {{"--sign-input", s.img, "--attr", "a=1", "--attr", "a=1"}, "option --attr a=1: the attribute a is given twice\n"},
        {{"--verify-sig", s.img, a + ".pub", "--threshold", "0"}, "option --threshold 0: not a number of keys from 1\n"},
        {{"--verify-sig", s.img, a + ".pub", "--min-version", "+3"}, "option --min-version +3: not a decimal number from 0 to 18446744073709551615\n"},
        {{"--verify-sig", s.img, a + ".pub", "--compatible", ""}, "option --compatible: needs a board string, not an empty one\n"},
        {{"-v", s.img, "--compatible", "x"}, "option --compatible: needs --key (see " + kFwpack + " --help)\n"},
        {{"--verify-sig", s.img, a + ".pub", "--attr", "a=1"}, "option --attr: not an option of --verify-sig"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        const RunResult r = fw(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(file_exists(s.sig));
    // The longest name and value, and the empty value of a name without meaning, will do.
    const RunResult longest =
        fw({"--sign", s.img, a + ".pem", "--attr", std::string(32, 'n') + "=" + std::string(1024, 'v'), "--attr",
            "empty=", "--attr", "version=0"});
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", "--min-version", "0"}).status, 0);
}

// Keys count once by their id, however often or in whichever encoding they are named.
TEST(SignedAttributes, ThresholdsCountKeys) {
    if (!have_openssl()) GTEST_SKIP() << "openssl writes the DER key";
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    ASSERT_EQ(fw({"--sign", s.img, b + ".pem"}).status, 0);
    ASSERT_EQ(sh("openssl pkey -pubin -in " + q(a + ".pub") + " -outform DER -out " + q(a + ".der")).status, 0);
    struct Case {
        std::vector<std::string> keys;
        std::string threshold;
        int status;
    };
    const std::vector<Case> cases = {
        {{a + ".pub", b + ".pub"}, "2", 0},  {{a + ".pub", b + ".pub"}, "3", 28}, {{a + ".pub", a + ".pub"}, "2", 28},
        {{a + ".pub", a + ".der"}, "2", 28}, {{a + ".der", b + ".pub"}, "2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys[0] + " " + c.keys[1] + " " + c.threshold);
        std::vector<std::string> args = {"--verify-sig", s.img, c.keys[0], c.keys[1], "--threshold", c.threshold};
        const RunResult r = fw(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 28 && c.keys[0] != c.keys[1] && c.keys[1] != b + ".pub") {
            EXPECT_NE(r.err.find("valid signatures by 1 trusted key, and --threshold wants 2"), std::string::npos);
        }
    }
}

// openssl signs what --sign-input prints with attributes; --attach-sig with the same attributes
// adds it, and the policy holds.
TEST(SignedAttributes, OpensslSignsTheBytesAndTheyAttach) {
    if (!have_openssl()) GTEST_SKIP() << "the openssl command is not installed";
    Signed s;
    const std::string k = s.dir / "offline";
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q(k + ".pem") +
                 " && openssl pkey -in " + q(k + ".pem") + " -pubout -out " + q(k + ".pub"))
                  .status,
              0);
    const std::vector<std::string> attrs = {"--attr", "compatible=board-A", "--attr", "version=12"};
    std::vector<std::string> input = {"--sign-input", s.img};
    input.insert(input.end(), attrs.begin(), attrs.end());
    write_file(s.dir / "m", fw(input).out);
    ASSERT_EQ(
        sh("openssl dgst -sha256 -sign " + q(k + ".pem") + " -out " + q(s.dir / "m.sig") + " " + q(s.dir / "m")).status,
        0);
    const RunResult without = fw({"--attach-sig", s.img, s.dir / "m.sig", k + ".pub"});
    EXPECT_EQ(without.status, 25) << "a signature of the attributes does not sign the image without them";
    std::vector<std::string> attach = {"--attach-sig", s.img, s.dir / "m.sig", k + ".pub"};
    attach.insert(attach.end(), attrs.begin(), attrs.end());
    const RunResult attached = fw(attach);
    EXPECT_EQ(attached.status, 0) << attached.err;
    EXPECT_EQ(fw({"--verify-sig", s.img, k + ".pub", "--compatible", "board-A", "--min-version", "12"}).status, 0);
    EXPECT_EQ(fw({"--verify-sig", s.img, k + ".pub", "--min-version", "13"}).status, 30);
}

TEST(SignedAttributes, ListShowsThemCheckedOnlyUnderAKey) {
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    const std::string listing = fw({"-l", s.img}).out;
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem", "--attr", "compatible=board-A", "--attr", "note=\x1b[2Jhi"}).status, 0);
    struct Case {
        std::vector<std::string> extra;
        std::string head;
        int status;
    };
    const std::string attrs = ":\n  compatible=board-A\n  note=\\x1B[2Jhi\n";
    const std::vector<Case> cases = {
        {{}, "signed attributes of " + s.sig + " (not checked: no --key given)" + attrs, 0},
        {{"--key", a + ".pub"}, "signed attributes of " + s.sig + " (checked: signed by " + a + ".pub)" + attrs, 0},
        {{"--key", b + ".pub"},
         "signed attributes of " + s.sig + " (not checked: no signature is by a key given (1 of 1 by other keys))" +
             attrs,
         26},
        {{"--sig", s.dir / "none.sig"}, "", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::vector<std::string> args = {"-l", s.img};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = fw(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, listing + c.head);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
    if (!have_program("python3")) return;
    write_file(s.dir / "l.json", fw({"-l", s.img, "--json"}).out);
    const RunResult parsed =
        sh("python3 -c 'import json,sys; f=json.load(sys.stdin)[\"signature_file\"]; "
           "print(f[\"checked\"], f[\"attributes\"][\"note\"] == \"\\x1b[2Jhi\")' < " +
           q(s.dir / "l.json"));
    EXPECT_EQ(parsed.out, "False True\n") << parsed.err;
}

}  // namespace
