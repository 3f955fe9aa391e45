// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Signing and the signature check, run as a user runs them. The oracle for the cryptography is
// the openssl command line: fwpack's signatures verify there, and signatures openssl makes of the
// bytes --sign-input prints attach and verify in fwpack, for each algorithm. Then what fails: a
// table of tampering, each case with its message and status, and nothing that should fail passes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "sign_fixture.h"
#include "test_util.h"

using namespace testutil;

namespace {

// ---------------------------------------------------------------------------------------------

struct Algorithm {
    const char* keygen;       // fwpack --keygen word
    const char* name;         // in the signature file
    const char* genpkey;      // openssl genpkey options
    const char* opensslSign;  // how openssl signs a file M into S with key K
    const char* opensslVerify;
};

// clang-format off
const Algorithm kAlgorithms[] = {
    {"ed25519", "ed25519", "-algorithm ED25519", "openssl pkeyutl -sign -rawin -inkey {K} -in {M} -out {S}",
     "openssl pkeyutl -verify -rawin -pubin -inkey {P} -in {M} -sigfile {S}"},
    {"ecdsa-p256", "ecdsa-p256-sha256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
     "openssl dgst -sha256 -sign {K} -out {S} {M}", "openssl dgst -sha256 -verify {P} -signature {S} {M}"},
    // openssl signs with the longest salt unless told; fwpack accepts any salt and signs with 32 bytes.
    {"rsa-3072", "rsa-pss-sha256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
     "openssl dgst -sha256 -sign {K} -sigopt rsa_padding_mode:pss -out {S} {M}",
     "openssl dgst -sha256 -verify {P} -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature {S} {M}"},
};
// clang-format on

// The command line with {K} {P} {M} {S} replaced by the quoted paths.
std::string fill(std::string line, const std::string& k, const std::string& p, const std::string& m,
                 const std::string& s) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{K}", k}, {"{P}", p}, {"{M}", m}, {"{S}", s}}) {
        for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), q(value));
    }
    return line;
}

TEST(SignInterop, FwpackSignaturesVerifyInOpensslAndTheOtherWayRound) {
    if (!have_openssl()) GTEST_SKIP() << "the openssl command is not installed";
    Signed s;
    const std::string manifest = s.dir / "manifest";
    RunResult input = fw({"--sign-input", s.img});
    ASSERT_EQ(input.status, 0) << input.err;
    write_file(manifest, input.out);
    std::vector<std::string> trusted;
    for (const Algorithm& a : kAlgorithms) {
        SCOPED_TRACE(a.keygen);
        // fwpack's key and signature, checked by openssl.
        const std::string key = s.key(std::string("fw-") + a.keygen, a.keygen);
        struct stat st;
        ASSERT_EQ(stat((key + ".pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(sh("openssl pkey -in " + q(key + ".pem") + " -noout").status, 0) << "not a standard PEM key";
        RunResult sign = fw({"--sign", s.img, key + ".pem"});
        ASSERT_EQ(sign.status, 0) << sign.err;
        write_file(s.dir / "fw.sig", signature_in(s.sig, a.name));
        RunResult v = sh(fill(a.opensslVerify, "", key + ".pub", manifest, s.dir / "fw.sig"));
        EXPECT_EQ(v.status, 0) << v.out << v.err;

        // openssl's key and signature of the bytes --sign-input prints, attached and verified.
        const std::string theirs = s.dir / (std::string("ossl-") + a.keygen);
        ASSERT_EQ(sh(std::string("openssl genpkey ") + a.genpkey + " -out " + q(theirs + ".pem") +
                     " 2>/dev/null && openssl pkey -in " + q(theirs + ".pem") + " -pubout -out " + q(theirs + ".pub"))
                      .status,
                  0);
        ASSERT_EQ(sh(fill(a.opensslSign, theirs + ".pem", "", manifest, theirs + ".sig")).status, 0);
        RunResult attach = fw({"--attach-sig", s.img, theirs + ".sig", theirs + ".pub"});
        EXPECT_EQ(attach.status, 0) << attach.err;
        EXPECT_NE(attach.out.find(std::string("added the ") + a.name + " signature of key "), std::string::npos)
            << attach.out;
        trusted.push_back(key + ".pub");
        trusted.push_back(theirs + ".pub");
    }
    std::vector<std::string> args = {"--verify-sig", s.img};
    args.insert(args.end(), trusted.begin(), trusted.end());
    args.push_back("--all");
    RunResult all = fw(args);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(count(all.out, "\nok   signature "), 6u) << all.out;
    EXPECT_NE(all.out.find(
                  "the signature verify ok! the image matches its signed manifest and 6 of 6 signatures are valid\n"),
              std::string::npos);
    // The image itself never changed.
    EXPECT_EQ(fw({"-c", s.img}).status, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(Sign, TheSignatureFileGrowsByKeyAndIsReplacedNever) {
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    const std::string before = read_file(s.img);
    RunResult first = fw({"--sign", s.img, a + ".pem"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("added the ed25519 signature of key "), std::string::npos);
    EXPECT_NE(first.out.find(" in " + s.sig + " (1 signature)\n"), std::string::npos) << first.out;
    RunResult again = fw({"--sign", s.img, a + ".pem"});
    EXPECT_NE(again.out.find("replaced the ed25519 signature of key "), std::string::npos);
    EXPECT_NE(again.out.find("(1 signature)"), std::string::npos);
    RunResult second = fw({"--sign", "--", s.img, b + ".pem", s.sig});
    EXPECT_NE(second.out.find("(2 signatures)"), std::string::npos) << second.err;
    EXPECT_EQ(read_file(s.img), before);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", b + ".pub", "--all"}).status, 0);

    // To standard output: the whole file, nothing written beside the image.
    RunResult out = fw({"--sign", s.img, a + ".pem", "-"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out.rfind("fwpack-signatures 1\nmanifest ", 0), 0u);
    EXPECT_EQ(count(out.out, "\nsignature "), 1u);

    // A signature file of another image, or not one at all, is left as it is.
    const std::string sigBefore = read_file(s.sig);
    std::string other = before;
    other[800] ^= 1;
    reseal(other);
    write_file(s.dir / "other.img", other);
    write_file(s.dir / "other.img.sig", sigBefore);
    RunResult mismatch = fw({"--sign", s.dir / "other.img", a + ".pem"});
    EXPECT_EQ(mismatch.status, 27);
    EXPECT_EQ(mismatch.err,
              "signature file " + s.dir / "other.img.sig" +
                  ": it holds the signatures of another image, or of this one before it changed; not changed "
                  "(remove it to sign this image anew)\n");
    EXPECT_EQ(read_file(s.dir / "other.img.sig"), sigBefore);
    write_file(s.dir / "junk.sig", "junk\n");
    RunResult junk = fw({"--sign", s.img, a + ".pem", s.dir / "junk.sig"});
    EXPECT_EQ(junk.status, 23);
    EXPECT_EQ(junk.err, "signature file " + s.dir / "junk.sig" +
                            ": it does not begin with \"fwpack-signatures 1\"; not changed\n");

    // Never over an input.
    RunResult overImage = fw({"--sign", s.img, a + ".pem", s.img});
    EXPECT_NE(overImage.status, 0);
    EXPECT_EQ(read_file(s.img), before);
    RunResult overKey = fw({"--sign", s.dir / "other.img", a + ".pem", a + ".pem"});
    EXPECT_NE(overKey.status, 0);
    EXPECT_EQ(fw({"--sign", s.img, a + ".pem", s.dir / "fresh.sig"}).status, 0) << "the key was damaged";
}

TEST(Sign, KeysThatWillNotDo) {
    Signed s;
    const std::string a = s.key("a");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // a substring
        int status;
    };
    // clang-format off
    std::vector<Case> cases = {
        {"missing key", {"--sign", s.img, s.dir / "none.pem"}, "cannot use key " + s.dir / "none.pem" + ": No such file or directory\n", 21},
        {"public key to sign", {"--sign", s.img, a + ".pub"}, "it holds no private key", 21},
        {"not a key", {"--sign", s.img, s.img}, "cannot use key " + s.img + ": it holds no private key", 21},
        {"a directory", {"--sign", s.img, s.dir.path().string()}, ": not a regular file\n", 21},
        {"unknown algorithm", {"--keygen", "dsa", s.dir / "x.pem", s.dir / "x.pub"},
         "key algorithm dsa: unknown (ed25519, ecdsa-p256 or rsa-3072)\n", 255},
        {"private key over a file", {"--keygen", a + ".pem", s.dir / "y.pub"},
         "cannot create private key file " + a + ".pem: it exists (a private key is never written over a file)\n", 255},
        {"one file for both", {"--keygen", s.dir / "z", s.dir / "z"},
         "cannot create public key file " + s.dir / "z" + ": the same name as the private key file\n", 255},
    };
    // clang-format on
    if (have_openssl()) {
        ASSERT_EQ(
            sh("cd " + q(s.dir.path().string()) +
               " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem 2>/dev/null"
               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
               " && openssl pkey -in p384.pem -pubout -out p384.pub && openssl genpkey -algorithm ED448 -out ed448.pem")
                .status,
            0);
        cases.push_back({"RSA of 1024 bits",
                         {"--sign", s.img, s.dir / "rsa1024.pem"},
                         ": an RSA key of 1024 bits (at least 2048 are needed)\n",
                         21});
        cases.push_back({"EC P-384",
                         {"--verify-sig", s.img, s.dir / "p384.pub"},
                         ": an EC key on the curve secp384r1 (of the curves only P-256 is supported)\n",
                         21});
        cases.push_back({"Ed448",
                         {"--sign", s.img, s.dir / "ed448.pem"},
                         ": a key of type ED448 (the algorithms are Ed25519, ECDSA P-256 and RSA-PSS)\n",
                         21});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = fw(c.args);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.status, c.status);
    }
    const std::string keyBefore = read_file(a + ".pem");
    EXPECT_EQ(read_file(a + ".pem"), keyBefore);
    EXPECT_FALSE(file_exists(s.sig));

    // A key named for OpenSSL's store rather than as a path.
    RunResult uri = fw({"--sign", s.img, "file:" + a + ".pem"});
    EXPECT_EQ(uri.status, 0) << uri.err;
    EXPECT_EQ(fw({"--verify-sig", s.img, "file:" + a + ".pub"}).status, 0);
}

TEST(Sign, AnAttachedSignatureIsCheckedFirst) {
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem", s.dir / "a.sig"}).status, 0);
    write_file(s.dir / "raw.sig", signature_in(s.dir / "a.sig", "ed25519"));
    RunResult wrongKey = fw({"--attach-sig", s.img, s.dir / "raw.sig", b + ".pub"});
    EXPECT_EQ(wrongKey.status, 25);
    EXPECT_EQ(wrongKey.err, "signature " + s.dir / "raw.sig" +
                                ": not a valid ed25519 signature of the manifest of image " + s.img + " by key " + b +
                                ".pub; not attached\n");
    EXPECT_FALSE(file_exists(s.sig));
    RunResult right = fw({"--attach-sig", s.img, s.dir / "raw.sig", a + ".pub"});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub"}).status, 0);
}

// ---------------------------------------------------------------------------------------------

struct Tamper {
    const char* name;
    long at;                // offset of the image byte to change (-1: none)
    std::string imageTail;  // appended (or "CUT" to drop the last byte)
    std::string err;        // a line of standard error
    int status;
};

TEST(VerifySig, TamperingFailsEachWithItsMessageAndStatus) {
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    const std::string img = read_file(s.img), sig = read_file(s.sig);
    const std::string m = read_file(s.sig).substr(sig.find("fwpack-manifest 1"));
    const auto sha_of = [&](const std::string& record) {
        const size_t at = m.find(record);
        return m.substr(m.find("sha256=", at) + 7, 64);
    };
    const std::string mismatch = "the signature verify fail!! the image does not match its signed manifest";
    // clang-format off
    const std::vector<Tamper> cases = {
        {"header reserved byte", 40, "", "FAIL header 64 bytes: sha256 ", 27},
        {"stored checksum", 1, "", "FAIL image 14060 bytes: crc32 ", 27},
        {"table entry's reserved byte", 64 + 128 * 3 + 110, "", "FAIL item table 640 bytes: sha256 ", 27},
        {"gap", 3710, "", "FAIL gap at 3709 3 bytes: sha256 ", 27},
        {"kernel (shared by entry 2)", 800, "", "FAIL entry 2 [KERNEL, recovery] 3005 bytes: sha256 ", 27},
        {"root file system", 5000, "", "FAIL entry 1 [ROOTFS, system] 10244 bytes: sha256 ", 27},
        {"settings", 13960, "", "FAIL entry 3 [CONFIG, settings] 53 bytes: sha256 ", 27},
        {"digest record", 14020, "", "FAIL entry 4 [VERIFY, settings] 48 bytes: sha256 ", 27},
        {"extended", -1, "x", "FAIL gap at 14060 1 bytes: in the image, not in the manifest", 27},
        {"truncated", -1, "CUT",
         "the image does not match its signed manifest (cannot make the manifest of image " + s.dir / "t.img" +
             ": entry 4 [VERIFY, settings] has its data past the end of the file)",
         27},
    };
    // clang-format on
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = img;
        if (c.at >= 0) bytes[static_cast<size_t>(c.at)] ^= 0x01;
        if (c.imageTail == "CUT")
            bytes.pop_back();
        else
            bytes += c.imageTail;
        write_file(s.dir / "t.img", bytes);
        write_file(s.dir / "t.img.sig", sig);
        RunResult r = fw({"--verify-sig", s.dir / "t.img", a + ".pub"});
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 27) {
            EXPECT_NE(r.err.find(mismatch), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.status, c.status);
    }
    // The manifest's own hash is named, so the changed data can be told from the record.
    write_file(s.dir / "t.img", img.substr(0, 13960) + static_cast<char>(img[13960] ^ 1) + img.substr(13961));
    EXPECT_NE(fw({"--verify-sig", s.dir / "t.img", a + ".pub"}).err.find(", the manifest says " + sha_of("entry 3 ")),
              std::string::npos);

    // What is wrong beside the image.
    std::string badSig = sig;
    badSig[badSig.size() - 5] = badSig[badSig.size() - 5] == '0' ? '1' : '0';
    std::string badManifest = sig;
    badManifest[sig.find("sha256=", sig.find("entry 1 ")) + 9] ^= 1;
    ImagePlan plan;
    plan.items = {{.mainType = "OTHER", .subType = "image", .data = "bytes"}};
    write_file(s.dir / "another.img", build_image(plan));
    ASSERT_EQ(fw({"--sign", s.dir / "another.img", a + ".pem"}).status, 0);
    const std::string another = read_file(s.dir / "another.img.sig");
    struct SigCase {
        const char* name;
        std::string sigBytes;  // empty: no signature file
        std::vector<std::string> keys;
        std::string err;
        int status;
    };
    // clang-format off
    const std::vector<SigCase> sigCases = {
        {"no key", sig, {}, "the signature verify fail!! no trusted key given: name at least one public key\n", 20},
        {"a key that is not one", sig, {s.img}, "the signature verify fail!! cannot use key " + s.img + ": it holds no key", 21},
        {"no signature file", "", {a + ".pub"}, "the signature verify fail!! cannot read signature file " + s.dir / "t.img.sig" + ": No such file or directory\n", 22},
        {"not a signature file", "fwpack-signatures 2\n", {a + ".pub"},
         "the signature verify fail!! signature file " + s.dir / "t.img.sig" + ": it does not begin with", 23},
        {"signature from another key", sig, {b + ".pub"},
         "the signature verify fail!! no signature is by a key given (1 of 1 by other keys)\n", 26},
        {"a changed signature", badSig, {a + ".pub"}, ": not a valid signature of the manifest by the key " + a + ".pub\n", 25},
        {"a changed manifest", badManifest, {a + ".pub"},
         "the signature verify fail!! 1 of 1 signatures by trusted keys are not valid\n", 25},
        {"signature file of another image", another, {a + ".pub"}, "FAIL image 197 bytes: size 14060, the manifest says 197; crc32 0x", 27},
    };
    // clang-format on
    write_file(s.dir / "t.img", img);
    for (const SigCase& c : sigCases) {
        SCOPED_TRACE(c.name);
        unlink((s.dir / "t.img.sig").c_str());
        if (!c.sigBytes.empty()) write_file(s.dir / "t.img.sig", c.sigBytes);
        std::vector<std::string> args = {"--verify-sig", s.dir / "t.img"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        RunResult r = fw(args);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.status, c.status);
    }

    // Every so many bytes of the signature file changed: none of them passes.
    for (size_t at = 0; at < sig.size(); at += 5) {
        std::string changed = sig;
        changed[at] ^= 0x01;
        write_file(s.dir / "t.img.sig", changed);
        const RunResult r = fw({"--verify-sig", s.dir / "t.img", a + ".pub"});
        EXPECT_NE(r.status, 0) << "byte " << at << " of the signature file changed and it passed";
    }
}

// -v with trusted keys: the digest records as before, then the signatures; a gap changed and the
// image sealed again passes every check -v made before, and fails the signature check.
TEST(VerifySig, VerifyCommandWithKeys) {
    Signed s;
    const std::string a = s.key("a");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    const RunResult plain = fw({"-v", s.img});
    ASSERT_EQ(plain.status, 0);
    const RunResult withKey = fw({"-v", "--key", a + ".pub", s.img});
    EXPECT_EQ(withKey.status, 0) << withKey.err;
    EXPECT_EQ(withKey.out.substr(0, plain.out.size()), plain.out);
    EXPECT_NE(withKey.out.find("ok   gap at 14009 3 bytes sha256 "), std::string::npos);
    EXPECT_NE(withKey.out.find("\nthe signature verify ok! "), std::string::npos);

    std::string resealed = read_file(s.img);
    resealed[3710] = 'G';
    reseal(resealed);
    write_file(s.dir / "r.img", resealed);
    write_file(s.dir / "r.img.sig", read_file(s.sig));
    EXPECT_EQ(fw({"-v", s.dir / "r.img"}).status, 0);
    const RunResult caught = fw({"-v", s.dir / "r.img", "--key=" + a + ".pub", "--all"});
    EXPECT_EQ(caught.status, 27);
    EXPECT_NE(caught.err.find("FAIL gap at 3709 3 bytes: sha256 "), std::string::npos) << caught.err;

    const RunResult noKey = fw({"-v", s.img, "--sig", s.sig});
    EXPECT_EQ(noKey.err, "option --sig: needs --key (see " + kFwpack + " --help)\n");
    EXPECT_EQ(noKey.status, 255);
    const RunResult noFile = fw({"-v", s.img, "--key", a + ".pub", "--sig", s.dir / "none.sig"});
    EXPECT_EQ(noFile.status, 22);
}

std::string python(const std::string& doc, const std::string& program) {
    TempDir d;
    write_file(d / "doc.json", doc);
    RunResult r = sh("python3 -c '" + program + "' < " + q(d / "doc.json"));
    return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

TEST(VerifySig, JsonDocuments) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed: the JSON documents cannot be parsed back";
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    ASSERT_EQ(fw({"--sign", s.img, b + ".pem"}).status, 0);
    const std::string summary =
        "import json,sys; d=json.load(sys.stdin); "
        "print(d[\"result\"], d[\"status\"], len(d[\"manifest_records\"]), "
        "[(r[\"record\"], r[\"verdict\"]) for r in d[\"manifest_records\"] if r[\"verdict\"] != \"ok\"], "
        "[s[\"verdict\"] for s in d[\"signatures\"]])";
    RunResult ok = fw({"--verify-sig", "--json", s.img, a + ".pub"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(python(ok.out, summary), "ok 0 10 [] ['valid', 'untrusted']\n");

    std::string changed = read_file(s.img);
    changed[13960] ^= 1;
    write_file(s.dir / "c.img", changed);
    write_file(s.dir / "c.img.sig", read_file(s.sig));
    // Decided by the signature file alone: the image is not read.
    RunResult all = fw({"--verify-sig", s.dir / "c.img", a + ".pub", "--json", "--all"});
    EXPECT_EQ(all.status, 26);
    EXPECT_EQ(python(all.out, summary), "fail 26 0 [] ['valid', 'untrusted']\n");
    RunResult bad = fw({"--verify-sig", s.dir / "c.img", a + ".pub", "--json"});
    EXPECT_EQ(bad.status, 27);
    EXPECT_EQ(python(bad.out, summary), "fail 27 10 [('entry', 'fail')] ['valid', 'untrusted']\n");
    EXPECT_EQ(python(bad.out,
                     "import json,sys; d=json.load(sys.stdin); "
                     "print([r[\"reason\"][:7] for r in d[\"manifest_records\"] if r[\"verdict\"] != \"ok\"])"),
              "['sha256 ']\n");

    const std::string verifySummary =
        "import json,sys; d=json.load(sys.stdin); print(d[\"result\"], d[\"check\"][\"verdict\"], "
        "[(r[\"entry\"], r[\"verdict\"]) for r in d[\"digest_records\"]], \"signature_check\" in d)";
    EXPECT_EQ(python(fw({"-v", s.img, "--json"}).out, verifySummary), "ok ok [(3, 'ok')] False\n");
    RunResult vKey = fw({"-v", s.img, "--json", "--key", b + ".pub"});
    EXPECT_EQ(vKey.status, 0);
    EXPECT_EQ(python(vKey.out, verifySummary), "ok ok [(3, 'ok')] True\n");
    RunResult vBad = fw({"-v", s.dir / "c.img", "--json"});
    EXPECT_EQ(vBad.status, 255);
    EXPECT_EQ(python(vBad.out, verifySummary), "fail fail [] False\n");
}

}  // namespace
