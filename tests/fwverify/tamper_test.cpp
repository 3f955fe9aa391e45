// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// One table of tampering cases run through both checkers, fwpack --verify-sig on the build host
// and the device library, which must agree: on the status, or at least on accepting or refusing
// and the kind of refusal (fwpack has no manifest for some damaged images, 24, where the device
// finds a region that differs, 27). Cases the host does not check today (attributes, the policy,
// thresholds, degenerate keys it still takes) run on the device alone. Then the same comparison
// over seeded random mutations of an image and of its signature file.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fwverify/fwverify.h"
#include "image_builder.h"
#include "signed_image.h"

using namespace fwvtest;
using testutil::read_file;
using testutil::write_file;

namespace {

enum class Kind { accepted, key, signature_file, policy, image };

Kind kind_of(int status) {
    switch (status) {
        case 0: return Kind::accepted;
        case 20:
        case 21: return Kind::key;
        case 29:
        case 30: return Kind::policy;
        case 24:
        case 27: return Kind::image;
        default: return Kind::signature_file;  // 22, 23, 25, 26, 28: the signatures do not vouch for it
    }
}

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

struct Checkers {
    TempDir dir;
    std::string imagePath = dir / "t.img", sigPath = dir / "t.img.sig";

    // fwpack --verify-sig with one key (a file).
    int host(const std::string& image, const std::string& sig, const std::string& keyFile) {
        write_file(imagePath, image);
        write_file(sigPath, sig);
        return testutil::run({testutil::kFwpack, "--verify-sig", imagePath, keyFile, "--sig", sigPath}).status;
    }
};

struct Case {
    std::string name;
    std::string image, sig;
    std::vector<std::string> keys;  // bytes, for the device
    std::string hostKey;            // file, for fwpack; empty: the host does not check this case today
    Policy policy;
    int device;  // the device's status
};

void expect_agreement(Checkers& checkers, const Case& c) {
    SCOPED_TRACE(c.name);
    const LibraryRun d = run_library(c.keys, c.sig, c.image, c.policy, 97);
    EXPECT_EQ(d.status, c.device) << d.reason;
    if (d.status != 0) {
        EXPECT_EQ(d.begun, c.device == FWVERIFY_MISMATCH) << "refused before the stream: " << d.reason;
    }
    if (c.hostKey.empty()) return;
    const int host = checkers.host(c.image, c.sig, c.hostKey);
    EXPECT_EQ(kind_of(host), kind_of(d.status)) << "fwpack " << host << ", device " << d.status << ": " << d.reason;
}

TEST(FwverifyTamper, HostAndDeviceAgreeOnEveryCase) {
    Checkers checkers;
    const KeyPair& k = key(algorithms().front(), "a");
    const KeyPair& other = key(algorithms().front(), "b");
    const std::string image = small_image();
    write_file(checkers.dir / "m.img", image);
    const std::string manifest = manifest_of(checkers.dir / "m.img");
    ASSERT_FALSE(manifest.empty());
    const std::string sig = signature_file(manifest, {signature_line(manifest, k)});
    const std::vector<std::string> keys = {k.publicDer};
    const std::string hostKey = k.publicPem;

    std::vector<Case> cases;
    cases.push_back({"sound", image, sig, keys, hostKey, {}, 0});
    // Truncation at every offset and one flipped bit at every byte: every byte is bound.
    for (size_t n = 0; n < image.size(); ++n) {
        cases.push_back({"truncated to " + std::to_string(n), image.substr(0, n), sig, keys, hostKey, {}, 27});
        std::string flipped = image;
        flipped[n] = static_cast<char>(flipped[n] ^ (1 << (n % 8)));
        cases.push_back({"bit flipped at " + std::to_string(n), flipped, sig, keys, hostKey, {}, 27});
    }
    cases.push_back({"a byte more", image + std::string(1, '\0'), sig, keys, hostKey, {}, 27});

    // Signature files of other images: swapped, and an older build's replayed.
    const std::string newer = small_image("kernel 0.2");
    write_file(checkers.dir / "n.img", newer);
    const std::string newerManifest = manifest_of(checkers.dir / "n.img");
    const std::string newerSig = signature_file(newerManifest, {signature_line(newerManifest, k)});
    cases.push_back({"swapped signature files", newer, sig, keys, hostKey, {}, 27});
    cases.push_back({"replayed older signature file", image, newerSig, keys, hostKey, {}, 27});
    cases.push_back({"signature of another image moved in",
                     image,
                     signature_file(manifest, {signature_line(newerManifest, k)}),
                     keys,
                     hostKey,
                     {},
                     25});
    cases.push_back({"signed by another key", image, sig, {other.publicDer}, other.publicPem, {}, 26});
    cases.push_back({"no signature", image, signature_file(manifest, {}), keys, hostKey, {}, 26});
    cases.push_back({"damaged file", image, sig.substr(0, sig.size() - 2), keys, hostKey, {}, 23});

    // Signed attributes and the policy (the device's alone for now).
    const std::string old = with_attributes(manifest, {{"compatible", "board-a"}, {"version", "3"}});
    const std::string oldSig = signature_file(old, {signature_line(old, k)});
    cases.push_back({"replayed old version", image, oldSig, keys, "", {"board-a", 4, 1}, 30});
    cases.push_back({"old version at its floor", image, oldSig, keys, "", {"board-a", 3, 1}, 0});
    cases.push_back({"wrong compatible", image, oldSig, keys, "", {"board-b", {}, 1}, 29});
    cases.push_back({"too few signatures", image, sig, {k.publicDer, other.publicDer}, "", {{}, {}, 2}, 28});
    cases.push_back({"enough signatures",
                     image,
                     signature_file(manifest, {signature_line(manifest, k), signature_line(manifest, other)}),
                     {k.publicDer, other.publicDer},
                     "",
                     {{}, {}, 2},
                     0});

    // Keys: the host refuses short RSA keys too; small-order and private keys on the device alone.
    TempDir keyDir;
    ASSERT_EQ(testutil::sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                           (keyDir / "short.pem") + "' 2>/dev/null && openssl pkey -in '" + (keyDir / "short.pem") +
                           "' -pubout -out '" + (keyDir / "short.pub") + "'")
                  .status,
              0);
    cases.push_back(
        {"RSA key of 1024 bits", image, sig, {read_file(keyDir / "short.pub")}, keyDir / "short.pub", {}, 21});
    cases.push_back({"private key as the trusted key", image, sig, {read_file(k.privatePem)}, "", {}, 21});
    cases.push_back(
        {"small-order Ed25519 key", image, sig, {std::string(1, '\1') + std::string(31, '\0')}, "", {}, 21});

    for (const Case& c : cases) expect_agreement(checkers, c);
}

// Seeded random damage to an image and to its signature file: the two checkers agree on each.
TEST(FwverifyTamper, DifferentialOverRandomMutations) {
    Checkers checkers;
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
        Case c{"mutation " + std::to_string(i) + (ofImage ? " of the image" : " of the signature file"),
               ofImage ? mutate(ex.image) : ex.image,
               ofImage ? sig : mutate(sig),
               {k.publicDer},
               k.publicPem,
               {},
               0};
        const LibraryRun d = run_library(c.keys, c.sig, c.image);
        const int host = checkers.host(c.image, c.sig, c.hostKey);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kind_of(host), kind_of(d.status)) << "fwpack " << host << ", device " << d.status << ": " << d.reason;
    }
}

}  // namespace
