// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What a signature file may make the tools do before a trusted key's signature over it checks:
// nothing but say so. Hostile files (terminal escapes in every field, one record repeated until
// the file is huge, a manifest signed by the trusted key but not the image's) cost bounded memory
// and output; keys that would let anyone sign are refused; a key file that is a pipe or wants a
// passphrase without a terminal does not hang or read standard input; signing refuses an image
// that fails its own check, and two signers of one file at once both land.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "sign_fixture.h"
#include "test_util.h"

using namespace testutil;

namespace {

// fwpack under an address-space limit (KiB), with its standard error counted, not kept.
struct Bounded {
    int status = -1;
    std::string out;
    size_t errBytes = 0;
    std::string errHead;  // its first 2000 bytes
};

// (The address sanitizer reserves more address space than any such limit: there the output is
// still counted, the memory is not bounded.)
Bounded fw_limited(const std::vector<std::string>& args, const TempDir& dir, unsigned limitKib = 409600) {
#if defined(__SANITIZE_ADDRESS__)
    limitKib = 0;
#endif
    std::string line = limitKib ? "ulimit -v " : "";
    if (limitKib) line.append(std::to_string(limitKib)).append(" && ");
    line.append(q(kFwpack));
    for (const std::string& a : args) line.append(" ").append(q(a));
    line.append(" 2> ").append(q(dir / "err.txt"));
    const RunResult r = sh(line);
    const std::string err = read_file(dir / "err.txt");
    return {r.status, r.out, err.size(), err.substr(0, 2000)};
}

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// The example's manifest with `extra` records after it: what a hostile signer might sign.
std::string manifest_with(const Signed& s, const std::string& extra) { return fw({"--sign-input", s.img}).out + extra; }

std::string repeated(const std::string& line, size_t times) {
    std::string out;
    out.reserve(line.size() * times);
    for (size_t i = 0; i < times; ++i) out += line;
    return out;
}

const std::string kEscapes = "\x1b[2K\x1b[1A\x1b[32mok\x1b[0m";

TEST(UntrustedSignatureFile, SaysOnlyWhatIsWrongWithIt) {
    if (!have_openssl()) GTEST_SKIP() << "openssl makes the hostile files' signatures";
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    // Records whose every field holds terminal escapes.
    const std::string hostile = "entry 0" + kEscapes + " id=" + kEscapes + " main=" + kEscapes + " sha256=" + kEscapes +
                                "\ngap " + kEscapes + " sha256=" + kEscapes + "\n";
    const std::string byOther = signed_by_openssl(manifest_with(s, hostile), b, s.dir);
    std::string badSignature = signed_by_openssl(manifest_with(s, hostile), a, s.dir);
    badSignature[badSignature.size() - 3] ^= 1;
    const std::string record = "gap 1+1 sha256=" + kEscapes + "\n";
    const std::string huge = "fwpack-signatures 1\nmanifest " + std::to_string(64 << 20) + "\nfwpack-manifest 1\n" +
                             repeated(record, (64 << 20) / record.size());
    struct Case {
        const char* name;
        std::string file;
        std::string err;  // the whole of standard error
        int status;
    };
    const std::string verdict = "the signature verify fail!! ";
    const std::vector<Case> cases = {
        {"escapes, signed by a key not trusted", byOther,
         verdict + "no signature is by a key given (1 of 1 by other keys)\n", 26},
        {"escapes, a trusted key's signature changed", badSignature,
         verdict + "1 of 1 signatures by trusted keys are not valid\n", 25},
        {"one record repeated to 64 MiB", huge, verdict + "cannot read signature file " + s.sig + ": longer than ", 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s.sig, c.file);
        const Bounded r = fw_limited({"--verify-sig", s.img, a + ".pub"}, s.dir);
        EXPECT_EQ(r.status, c.status) << r.errHead;
        EXPECT_FALSE(has_escape(r.out) || has_escape(r.errHead)) << r.out << r.errHead;
        EXPECT_LT(r.errBytes + r.out.size(), 600u) << r.out << r.errHead;
        if (c.status == 26) {
            EXPECT_EQ(r.errHead, c.err);
        } else {
            EXPECT_NE(r.errHead.find(c.err), std::string::npos) << r.errHead;
        }
        // Nothing of the manifest is shown: no record line, ok or FAIL.
        EXPECT_EQ(r.out.find("entry"), std::string::npos) << r.out;
        EXPECT_EQ(r.errHead.find("entry"), std::string::npos) << r.errHead;
    }
}

TEST(UntrustedSignatureFile, ASignedButDifferentManifestNamesAFewRecordsEscaped) {
    if (!have_openssl()) GTEST_SKIP() << "openssl makes the hostile files' signatures";
    Signed s;
    const std::string a = s.key("a");
    // A signer holding the trusted key signed records of another image: 3000 of them, each with
    // escapes, and the image's own settings record changed.
    std::string manifest = manifest_with(s, "");
    const size_t at = manifest.find("sha256=", manifest.find("entry 3 ")) + 7;
    manifest.replace(at, 64, kEscapes);
    for (int i = 0; i < 3000; ++i) manifest += "gap " + std::to_string(20000 + i) + "+1 sha256=" + kEscapes + "\n";
    write_file(s.sig, signed_by_openssl(manifest, a, s.dir));
    const Bounded r = fw_limited({"--verify-sig", s.img, a + ".pub"}, s.dir);
    EXPECT_EQ(r.status, 27) << r.errHead;
    EXPECT_FALSE(has_escape(r.out) || has_escape(r.errHead));
    EXPECT_NE(r.errHead.find("FAIL entry 3 [CONFIG, settings] 53 bytes: sha256 "), std::string::npos) << r.errHead;
    EXPECT_NE(r.errHead.find(", the manifest says \\x1B[2K"), std::string::npos) << r.errHead;
    EXPECT_EQ(count(r.errHead, "FAIL "), 11u) << r.errHead;  // ten records, then the count of the others
    EXPECT_NE(r.errHead.find("FAIL 2991 more records differ (not listed)\n"), std::string::npos) << r.errHead;
    EXPECT_NE(r.errHead.find("the image does not match its signed manifest: 3001 of 3010 records differ\n"),
              std::string::npos);
    EXPECT_LT(r.errBytes, 3000u);
    // The records that match are listed as before.
    EXPECT_NE(r.out.find("ok   entry 1 [ROOTFS, system] 10244 bytes sha256 "), std::string::npos) << r.out;
}

// What --sign writes, --verify-sig reads: one limit, from the image, for both. An image of 240 000
// entries of the longest types makes a signature file larger than 64 MiB.
TEST(SignatureFileLimit, WhatSignWritesVerifyReads) {
    Signed s;
    const std::string a = s.key("a");
    write_file(s.dir / "many.img", build_image(long_types_plan(240000)));
    const RunResult sign = fw({"--sign", s.dir / "many.img", a + ".pem"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    struct stat st;
    ASSERT_EQ(stat((s.dir / "many.img.sig").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 64 << 20);
    const RunResult verify = fw({"--verify-sig", s.dir / "many.img", a + ".pub"});
    EXPECT_EQ(verify.status, 0) << verify.err.substr(0, 500);
}

// ---------------------------------------------------------------------------------------------

// DER SubjectPublicKeyInfo of an Ed25519 key whose 32 bytes are `point` (hex).
std::string ed25519_der(const std::string& point) { return unhex("302a300506032b6570032100" + point); }

// Prints the encodings of the Ed25519 points of small order, one a line.
const char* const kSmallOrderPoints = R"py(p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
l = 2**252 + 27742317777372353535851937790883648493
def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1 * y2 + x2 * y1) * pow(1 + t, p - 2, p) % p, (y1 * y2 + x1 * x2) * pow(1 - t, p - 2, p) % p)
def mul(k, P):
    R = (0, 1)
    while k:
        if k & 1: R = add(R, P)
        P, k = add(P, P), k >> 1
    return R
def x_of(y):
    xx = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p: x = x * pow(2, (p - 1) // 4, p) % p
    return x if (x * x - xx) % p == 0 else None
y = 2
while True:
    x = x_of(y)
    if x is not None:
        T = mul(l, (x, y))
        if mul(4, T) != (0, 1): break
    y += 1
ys = {mul(k, T)[1] for k in range(8)}
for v in sorted(ys | {v + p for v in ys if v + p < 2**255}):
    for sign in (0, 1):
        print((v | sign << 255).to_bytes(32, "little").hex())
)py";

TEST(DegenerateKeys, AreRefusedAsTrustedKeys) {
    Signed s;
    const std::string a = s.key("a");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    struct Case {
        std::string name, der;  // file contents; empty: made below with openssl
        std::string reason;
    };
    std::vector<Case> cases;
    // The points of small order, found here from the curve's equations (the torsion part of a
    // point, and its multiples), in every encoding that decodes to one: the sign bit clear and
    // set, and y not reduced modulo p.
    if (have_program("python3")) {
        write_file(s.dir / "small_order.py", kSmallOrderPoints);
        const RunResult points = sh("python3 " + q(s.dir / "small_order.py"));
        ASSERT_EQ(points.status, 0) << points.err;
        EXPECT_EQ(count(points.out, "\n"), 14u) << points.out;
        for (size_t at = 0; at + 65 <= points.out.size(); at += 65) {
            const std::string p = points.out.substr(at, 64);
            cases.push_back({"ed25519 " + p, ed25519_der(p), "an Ed25519 public key that is a point of small order"});
        }
    }
    // P-256's point at infinity (the one-byte encoding 00).
    cases.push_back({"P-256 at infinity", unhex("3019301306072a8648ce3d020106082a8648ce3d03010703020000"),
                     "its public key fails OpenSSL's check (point at infinity)"});
    if (have_openssl()) {
        // A real 2048-bit modulus with exponents that make signatures forgeable or are not RSA's.
        ASSERT_EQ(sh("cd " + q(s.dir.path().string()) +
                     " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r.pem 2>/dev/null"
                     " && openssl rsa -in r.pem -modulus -noout | cut -d= -f2 > n.txt")
                      .status,
                  0);
        const std::string modulus = read_file(s.dir / "n.txt").substr(0, 512);
        for (const char* e : {"1", "3", "65536", "65535"}) {
            write_file(s.dir / "rsa.cnf", std::string("asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\n") +
                                              "key=BITWRAP,SEQUENCE:rsakey\n[alg]\noid=OID:rsaEncryption\nnull=NULL\n"
                                              "[rsakey]\nn=INTEGER:0x" +
                                              modulus + "\ne=INTEGER:" + e + "\n");
            ASSERT_EQ(
                sh("openssl asn1parse -genconf " + q(s.dir / "rsa.cnf") + " -noout -out " + q(s.dir / "r.der")).status,
                0);
            cases.push_back(
                {std::string("RSA exponent ") + e, read_file(s.dir / "r.der"),
                 std::string("an RSA key with the public exponent ") + e + " (it must be odd and at least 65537)"});
        }
        cases.push_back({"a private key", read_file(a + ".pem"), "it holds a private key (give the public key)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s.dir / "trusted.key", c.der);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--verify-sig", s.img, s.dir / "trusted.key"},
              std::vector<std::string>{"-v", s.img, "--key", s.dir / "trusted.key"}}) {
            const RunResult r = fw(args);
            EXPECT_EQ(r.status, 21);
            EXPECT_NE(r.err.find("the signature verify fail!! cannot use key " + s.dir / "trusted.key" + ": " +
                                 c.reason + "\n"),
                      std::string::npos)
                << r.err;
        }
    }
    // A sound key of each kind still loads.
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub"}).status, 0);
}

// An RSA-PSS key without parameters signs with a 32-byte salt; one with parameters (restricted
// to a digest or a salt, whichever) is refused for signing and for trust alike: its public key
// is one the device verifier does not take.
TEST(RsaPssKeys, SignWithA32ByteSaltOrAreRefused) {
    if (!have_openssl()) GTEST_SKIP() << "the openssl command is not installed";
    Signed s;
    const std::string d = q(s.dir.path().string());
    ASSERT_EQ(
        sh("cd " + d +
           " && openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048 -out pss.pem 2>/dev/null"
           " && openssl pkey -in pss.pem -pubout -out pss.pub"
           " && openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256"
           " -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out pss32.pem 2>/dev/null"
           " && openssl pkey -in pss32.pem -pubout -out pss32.pub"
           " && openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha512"
           " -pkeyopt rsa_pss_keygen_mgf1_md:sha512 -out pss512.pem 2>/dev/null")
            .status,
        0);
    write_file(s.dir / "m", fw({"--sign-input", s.img}).out);
    const RunResult sign = fw({"--sign", s.img, s.dir / "pss.pem"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    write_file(s.dir / "s.bin", signature_in(s.sig, "rsa-pss-sha256"));
    // openssl checks the salt's length when told one.
    EXPECT_EQ(sh("cd " + d +
                 " && openssl dgst -sha256 -verify pss.pub -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"
                 " -signature s.bin m")
                  .status,
              0);
    EXPECT_EQ(fw({"--verify-sig", s.img, s.dir / "pss.pub"}).status, 0);
    const std::string refused = ": an RSA-PSS key with parameters (make it without -pkeyopt rsa_pss_keygen_...)\n";
    for (const char* key : {"pss32.pem", "pss512.pem"}) {
        SCOPED_TRACE(key);
        const RunResult restricted = fw({"--sign", s.img, s.dir / key, s.dir / "other.sig"});
        EXPECT_EQ(restricted.status, 21);
        EXPECT_EQ(restricted.err, "cannot use key " + s.dir / key + refused);
        EXPECT_FALSE(file_exists(s.dir / "other.sig"));
    }
    const RunResult trusted = fw({"--verify-sig", s.img, s.dir / "pss32.pub"});
    EXPECT_EQ(trusted.status, 21);
    EXPECT_EQ(trusted.err, "the signature verify fail!! cannot use key " + s.dir / "pss32.pub" + refused);
}

// A key file that is a named pipe, by its name or through a file: URI, is refused before it is
// opened; an encrypted key with no terminal fails at once rather than read standard input.
TEST(KeyFiles, NeitherHangNorReadStandardInput) {
    Signed s;
    const std::string a = s.key("a");
    ASSERT_EQ(sh("mkfifo " + q(s.dir / "pipe.pem")).status, 0);
    for (const std::string& name : {s.dir / "pipe.pem", "file:" + s.dir / "pipe.pem",
                                    "file://localhost" + s.dir / "pipe.pem", "file://" + s.dir / "pipe.pem"}) {
        SCOPED_TRACE(name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--sign", s.img, name}, std::vector<std::string>{"--verify-sig", s.img, name}}) {
            const RunResult r = run({"timeout", "10", kFwpack, args[0], args[1], args[2]});
            EXPECT_EQ(r.status, 21) << r.err;
            EXPECT_NE(r.err.find("cannot use key " + name + ": not a regular file\n"), std::string::npos) << r.err;
        }
    }
    if (!have_openssl() || !have_program("setsid")) GTEST_SKIP() << "openssl and setsid make the encrypted key's case";
    ASSERT_EQ(sh("openssl genpkey -algorithm ED25519 -aes256 -pass pass:secret -out " + q(s.dir / "enc.pem")).status,
              0);
    // No controlling terminal, and the passphrase waiting on standard input.
    const RunResult r =
        run({"timeout", "10", "setsid", "-w", kFwpack, "--sign", s.img, s.dir / "enc.pem"}, "", "secret\n");
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(r.err, "cannot use key " + s.dir / "enc.pem" +
                         ": it is encrypted, and there is no terminal to ask for its passphrase on\n");
    EXPECT_FALSE(file_exists(s.sig));
}

// ---------------------------------------------------------------------------------------------

TEST(VerifyJson, TheReasonIsThatOfTheStatus) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 parses the JSON document back";
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    ASSERT_EQ(fw({"--sign", s.img, a + ".pem"}).status, 0);
    // The settings item changed and the image sealed again: its digest record fails, and so does
    // the signature check (by a key not given).
    std::string bytes = read_file(s.img);
    bytes[13960] ^= 1;
    reseal(bytes);
    write_file(s.img, bytes);
    const RunResult r = fw({"-v", s.img, "--key", b + ".pub", "--json"});
    EXPECT_EQ(r.status, 26);
    write_file(s.dir / "doc.json", r.out);
    const RunResult parsed =
        sh("python3 -c 'import json,sys; d=json.load(sys.stdin); c=d[\"signature_check\"]; "
           "print(d[\"status\"], d[\"failure\"], d[\"reason\"] == c[\"reason\"], c[\"failure\"], "
           "[x[\"verdict\"] for x in d[\"digest_records\"]])' < " +
           q(s.dir / "doc.json"));
    EXPECT_EQ(parsed.out, "26 untrusted True untrusted ['fail']\n") << r.out;
}

TEST(Sign, RefusesAnImageThatFailsItsOwnCheck) {
    Signed s;
    const std::string a = s.key("a");
    std::string seal = read_file(s.img), digest = seal;
    seal[5000] ^= 1;     // a byte of the root file system, the checksum left as it was
    digest[13960] ^= 1;  // a byte of the settings item, sealed again: its digest record fails
    reseal(digest);
    struct Case {
        const char* name;
        std::string bytes, reason;
    };
    const std::vector<Case> cases = {
        {"checksum", seal, "its checksum 0x"},
        {"digest record", digest, "1 of 1 digest records fail (fwpack -v names them); not signed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s.dir / "bad.img", c.bytes);
        write_file(s.dir / "raw.sig", std::string(64, 'x'));  // never looked at: the image is checked first
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--sign", s.dir / "bad.img", a + ".pem"},
              std::vector<std::string>{"--attach-sig", s.dir / "bad.img", s.dir / "raw.sig", a + ".pub"}}) {
            const RunResult r = fw(args);
            EXPECT_EQ(r.status, 31);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("cannot sign image " + s.dir / "bad.img" + ": " + c.reason, 0), 0u) << r.err;
        }
        EXPECT_FALSE(file_exists(s.dir / "bad.img.sig"));
        // The bytes alone are printed: what signs them elsewhere meets --attach-sig's check.
        EXPECT_EQ(fw({"--sign-input", s.dir / "bad.img"}).status, 0);
    }
}

// Two --sign runs onto one signature file at once: the first is held (SIGSTOP) when it opens the
// signature file, after it took the directory's lock; the second then waits in flock, and adds its
// signature to the file the first wrote. Without the lock the second would write the file while
// the first is held, and the first would then put its own over it, with one signature lost.
TEST(Sign, ConcurrentSignersOfOneFileBothLand) {
    if (!have_program("strace") || !have_program("pgrep")) GTEST_SKIP() << "strace and pgrep hold the race";
    Signed s;
    const std::string a = s.key("a"), b = s.key("b");
    const std::string script = R"sh(cd "$1" || exit 1
# (A sanitizer build's leak check cannot run under ptrace.)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  strace -qq -o a.trace -P ex.img.sig -e trace=openat -e inject=openat:signal=SIGSTOP:when=1 \
  "$2" --sign ex.img a.pem > a.out 2>&1 &
tracer=$!
first=""
for i in $(seq 1 2000); do
  first=$(pgrep -P $tracer)
  [ -n "$first" ] && grep -q 'stopped by SIGSTOP' a.trace 2>/dev/null && break
  first=""; sleep 0.01
done
[ -n "$first" ] || { echo "the first signer was not held"; kill $tracer; exit 1; }
"$2" --sign ex.img b.pem > b.out 2>&1 &
second=$!
held=no
for i in $(seq 1 2000); do
  kill -0 $second 2>/dev/null || break
  [ "$(cut -d' ' -f1 /proc/$second/syscall 2>/dev/null)" = 73 ] && { held=yes; break; }
  sleep 0.01
done
echo "second waits in flock: $held"
kill -CONT $first
wait $tracer; echo "first: $?"
wait $second; echo "second: $?"
)sh";
    write_file(s.dir / "race.sh", script);
    const RunResult r = run({"timeout", "120", "bash", s.dir / "race.sh", s.dir.path().string(), kFwpack});
    if (read_file(s.dir / "a.trace").find("inject") != std::string::npos) GTEST_SKIP() << "strace cannot inject here";
    EXPECT_EQ(r.out, "second waits in flock: yes\nfirst: 0\nsecond: 0\n") << r.err << read_file(s.dir / "a.trace");
    EXPECT_NE(read_file(s.dir / "b.out").find("(2 signatures)"), std::string::npos) << read_file(s.dir / "b.out");
    EXPECT_EQ(count(read_file(s.sig), "\nsignature ed25519 "), 2u);
    EXPECT_EQ(fw({"--verify-sig", s.img, a + ".pub", b + ".pub", "--all"}).status, 0);
}

}  // namespace
