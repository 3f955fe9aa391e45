// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// One table of tampering cases run through both checkers, fwpack --verify-sig on the build host
// and the device library, which must give the same status in every case: damaged images and
// signature files, signed attributes under the policy, thresholds, hostile tables a trusted key
// signed, and the keys both refuse. Then the same comparison over seeded random mutations of an
// image and of its signature file.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fwverify/fwverify.h"
#include "image_builder.h"
#include "sign_fixture.h"
#include "signed_image.h"

using namespace fwvtest;
using testutil::read_file;
using testutil::write_file;

namespace {

// A small image of every kind of region: two items, a digest record, a backup entry, gaps.
std::string small_image(const std::string& first = "kernel 0.1") {
    testutil::ImagePlan plan;
    plan.items = {{"KERNEL", "boot", first}, {"CONFIG", "settings", "k=v\n"}};
    testutil::ItemPlan record{"VERIFY", "settings", "sha1sum " + std::string(40, 'a')};
    record.verify = 1;
    testutil::ItemPlan backup{"KERNEL", "recovery", ""};
    backup.isBackupItem = 1;
    backup.backupItemId = 0;
    plan.items.push_back(record);
    plan.items.push_back(backup);
    return testutil::build_image(plan);
}

struct Case {
    std::string name;
    std::string image, sig;
    std::vector<std::string> keys;  // the trusted keys' bytes: PEM or DER, which both checkers read
    Policy policy;
    int status;  // of both
};

// fwpack --verify-sig with the keys as files and the policy as options.
struct Host {
    TempDir dir;

    int status(const Case& c) {
        const std::string image = dir / "t.img", sig = dir / "t.img.sig";
        write_file(image, c.image);
        write_file(sig, c.sig);
        std::vector<std::string> args = {testutil::kFwpack, "--verify-sig", image};
        for (size_t i = 0; i < c.keys.size(); ++i) {
            args.push_back(dir / testutil::numbered("k", i));
            write_file(args.back(), c.keys[i]);
        }
        args.insert(args.end(), {"--sig", sig, "--threshold", std::to_string(c.policy.threshold)});
        if (c.policy.compatible) args.insert(args.end(), {"--compatible", *c.policy.compatible});
        if (c.policy.floor) args.insert(args.end(), {"--min-version", std::to_string(*c.policy.floor)});
        return testutil::run(args).status;
    }
};

void expect_agreement(Host& host, const Case& c) {
    SCOPED_TRACE(c.name);
    const LibraryRun d = run_library(c.keys, c.sig, c.image, c.policy, 97);
    EXPECT_EQ(d.status, c.status) << d.reason;
    // What the keys, the signature file and the policy decide alone comes before any image byte.
    if (d.status != 0 && d.status != FWVERIFY_MISMATCH) {
        EXPECT_FALSE(d.begun) << d.reason;
    }
    EXPECT_EQ(host.status(c), d.status) << "the device: " << d.reason;
}

// A key made by the openssl command line, as bytes.
std::string openssl_key(const TempDir& dir, const std::string& name, const std::string& command) {
    const testutil::RunResult r = testutil::sh("cd '" + dir.path().string() + "' && " + command);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / name);
}

TEST(FwverifyTamper, HostAndDeviceAgreeOnEveryCase) {
    TempDir dir;
    const KeyPair& k = key(algorithms().front(), "a");
    const KeyPair& other = key(algorithms().front(), "b");
    const std::string image = small_image();
    write_file(dir / "m.img", image);
    const std::string manifest = manifest_of(dir / "m.img");
    ASSERT_FALSE(manifest.empty());
    const auto signed_by = [](const std::string& m, const std::vector<const KeyPair*>& signers) {
        std::vector<std::string> lines;
        for (const KeyPair* s : signers) lines.push_back(signature_line(m, *s));
        return signature_file(m, lines);
    };
    const std::string sig = signed_by(manifest, {&k});
    const std::vector<std::string> keys = {k.publicDer};

    std::vector<Case> cases;
    cases.push_back({"sound", image, sig, keys, {}, 0});
    // Truncation at every offset and one flipped bit at every byte: every byte is bound.
    for (size_t n = 0; n < image.size(); ++n) {
        cases.push_back({"truncated to " + std::to_string(n), image.substr(0, n), sig, keys, {}, 27});
        std::string flipped = image;
        flipped[n] = static_cast<char>(flipped[n] ^ (1 << (n % 8)));
        cases.push_back({"bit flipped at " + std::to_string(n), flipped, sig, keys, {}, 27});
    }
    cases.push_back({"a byte more", image + std::string(1, '\0'), sig, keys, {}, 27});

    // Signature files of other images: swapped, and an older build's replayed.
    const std::string newer = small_image("kernel 0.2");
    write_file(dir / "n.img", newer);
    const std::string newerManifest = manifest_of(dir / "n.img");
    cases.push_back({"swapped signature files", newer, sig, keys, {}, 27});
    cases.push_back({"replayed older signature file", image, signed_by(newerManifest, {&k}), keys, {}, 27});
    cases.push_back({"signature of another image moved in",
                     image,
                     signature_file(manifest, {signature_line(newerManifest, k)}),
                     keys,
                     {},
                     25});
    cases.push_back({"signed by another key", image, sig, {other.publicDer}, {}, 26});
    cases.push_back({"no signature", image, signature_file(manifest, {}), keys, {}, 26});
    cases.push_back({"damaged file", image, sig.substr(0, sig.size() - 2), keys, {}, 23});
    // A manifest damaged after it was signed: its signature no longer checks, whatever the damage.
    std::string damaged = sig;
    damaged.replace(damaged.find("\nentry 1 "), 9, "\nentry  1");
    cases.push_back({"a signed record damaged", image, damaged, keys, {}, 25});

    // Manifests a trusted key signed that are malformed (refused before the policy and before the
    // image, even one cut short) or name no image, or a table no stream can take.
    const auto with_line = [&](const std::string& line) {
        std::string m = manifest;
        return m.insert(m.find("\ngap ") + 1, line);
    };
    cases.push_back({"a signed line that is no record",
                     image.substr(0, 100),
                     signed_by(with_line("hello world\n"), {&k}),
                     keys,
                     {"board-a", {}, 1},
                     23});
    const std::string firstGap = manifest.substr(manifest.find("\ngap ") + 1);
    cases.push_back({"a signed record repeated",
                     image,
                     signed_by(with_line(firstGap.substr(0, firstGap.find('\n') + 1)), {&k}),
                     keys,
                     {},
                     27});
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 64; ++i) many.emplace_back(testutil::numbered("note", static_cast<uint64_t>(100 + i)), "x");
    cases.push_back({"64 attributes", image, signed_by(with_attributes(manifest, many), {&k}), keys, {}, 0});
    many.emplace_back("zz", "x");
    cases.push_back({"65 attributes", image, signed_by(with_attributes(manifest, many), {&k}), keys, {}, 23});
    cases.push_back({"attributes out of order",
                     image,
                     signed_by(with_attributes(manifest, {{"b", "1"}, {"a", "2"}}), {&k}),
                     keys,
                     {},
                     23});
    testutil::ImagePlan overlap, inTable;
    overlap.items = {{"A", "a", std::string(100, 'a')}, {"B", "b", std::string(100, 'b')}};
    overlap.items[1].dataOffset = 64 + 2 * 128 + 50;  // the second half of the first item's data
    overlap.items[1].itemSize = 50;
    inTable.items = {{"A", "a", std::string(100, 'a')}};
    inTable.items[0].dataOffset = 64;  // its own table entry
    inTable.items[0].itemSize = 128;
    for (const auto& [name, plan] :
         {std::pair{"items that overlap in part", overlap}, {"an item inside the table", inTable}}) {
        const std::string hostile = testutil::build_image(plan);
        write_file(dir / "h.img", hostile);
        const std::string m = manifest_of(dir / "h.img");
        ASSERT_FALSE(m.empty()) << name;
        cases.push_back({name, hostile, signed_by(m, {&k}), keys, {}, 27});
    }

    // Signed attributes under the policy, and thresholds.
    const std::string old = with_attributes(manifest, {{"compatible", "board-a"}, {"version", "3"}});
    const std::string oldSig = signed_by(old, {&k});
    cases.push_back({"replayed old version", image, oldSig, keys, {"board-a", 4, 1}, 30});
    cases.push_back({"old version at its floor", image, oldSig, keys, {"board-a", 3, 1}, 0});
    cases.push_back({"no version under a floor", image, sig, keys, {{}, 1, 1}, 30});
    cases.push_back({"wrong compatible", image, oldSig, keys, {"board-b", {}, 1}, 29});
    cases.push_back({"compatible matched byte for byte", image, oldSig, keys, {"Board-a", {}, 1}, 29});
    cases.push_back({"no compatible signed", image, sig, keys, {"board-a", {}, 1}, 29});
    const std::vector<std::string> both = {k.publicDer, other.publicDer};
    cases.push_back({"too few signatures", image, sig, both, {{}, {}, 2}, 28});
    cases.push_back({"enough signatures", image, signed_by(manifest, {&k, &other}), both, {{}, {}, 2}, 0});
    cases.push_back({"one key as DER and as PEM counts once",
                     image,
                     signed_by(manifest, {&k, &other}),
                     {k.publicDer, read_file(k.publicPem)},
                     {{}, {}, 2},
                     28});

    // Keys both refuse: too short or too long, weak, degenerate, in a form the device does not
    // read, or private.
    TempDir keyDir;
    const std::string shortRsa =
        openssl_key(keyDir, "short.der",
                    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out short.pem 2>/dev/null && "
                    "openssl pkey -in short.pem -pubout -outform DER -out short.der");
    const std::string pssParameters = openssl_key(
        keyDir, "pss.der",
        "openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
        "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out pss.pem 2>/dev/null && "
        "openssl pkey -in pss.pem -pubout -outform DER -out pss.der");
    const KeyPair& ec = key("ecdsa-p256", "a");
    const std::string compressed = openssl_key(
        keyDir, "c.der",
        "openssl ec -in '" + ec.privatePem + "' -pubout -conv_form compressed -outform DER -out c.der 2>/dev/null");
    const std::string rsa =
        "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n[alg]\n"
        "oid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x";
    write_file(keyDir / "long.cnf", rsa + "c" + std::string(4099, '3') + "\ne=INTEGER:65537\n");  // 16400 bits
    write_file(keyDir / "e3.cnf", rsa + "c" + std::string(511, '3') + "\ne=INTEGER:3\n");
    const std::string longRsa =
        openssl_key(keyDir, "long.der", "openssl asn1parse -genconf long.cnf -out long.der > /dev/null");
    const std::string weakRsa =
        openssl_key(keyDir, "e3.der", "openssl asn1parse -genconf e3.cnf -out e3.der > /dev/null");
    const std::string smallOrder =
        testutil::unhex("302a300506032b6570032100") + std::string(1, '\1') + std::string(31, '\0');
    const std::string atInfinity = testutil::unhex("3019301306072a8648ce3d020106082a8648ce3d03010703020000");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"RSA key of 1024 bits", shortRsa},
             {"RSA key of 16400 bits", longRsa},
             {"RSA public exponent 3", weakRsa},
             {"RSA-PSS key with parameters", pssParameters},
             {"EC point written compressed", compressed},
             {"EC point at infinity", atInfinity},
             {"small-order Ed25519 key", smallOrder},
             {"private key as the trusted key", read_file(k.privatePem)}}) {
        cases.push_back({name, image, sig, {bytes}, {}, 21});
    }

    Host host;
    for (const Case& c : cases) expect_agreement(host, c);
}

// Seeded random damage to an image and to its signature file: the two checkers give the same
// status for each.
TEST(FwverifyTamper, DifferentialOverRandomMutations) {
    Host host;
    const KeyPair& k = key(algorithms().front(), "a");
    Example ex;
    const std::string sig = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
    std::mt19937 random(20260101);
    const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<std::function<std::string(std::string)>> mutations = {
        [&](std::string s) {
            s[below(s.size())] = static_cast<char>(random());
            return s;
        },
        [&](std::string s) { return s.erase(below(s.size()), 1 + below(8)); },
        [&](std::string s) {
            return s.insert(below(s.size()), std::string(1 + below(8), static_cast<char>(random())));
        },
        [&](std::string s) { return s.substr(0, below(s.size())); },
    };
    for (int i = 0; i < 240; ++i) {
        const bool ofImage = i % 2 == 0;
        const auto& mutate = mutations[below(mutations.size())];
        const Case c{"mutation " + std::to_string(i) + (ofImage ? " of the image" : " of the signature file"),
                     ofImage ? mutate(ex.image) : ex.image,
                     ofImage ? sig : mutate(sig),
                     {k.publicDer},
                     {},
                     0};
        const LibraryRun d = run_library(c.keys, c.sig, c.image);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.status(c), d.status) << "the device: " << d.reason;
    }
}

}  // namespace
