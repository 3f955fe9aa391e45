// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The verifier library over signed images: what the sink sees of a sound image in chunks of any
// size, the policy, malformed signature files, the keys it refuses, hostile layouts, and streams
// that end early or run on. Signatures come from the openssl command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwverify/fwverify.h"
#include "image_builder.h"
#include "signed_image.h"

using namespace fwvtest;
using testutil::read_file;
using testutil::sh;

namespace {

const std::vector<std::string> kExampleEvents = {"begin 0", "end 0", "shared 2 of 0", "begin 1", "end 1",
                                                 "begin 3", "end 3", "begin 4",       "end 4"};

std::string payload(const std::string& name) { return read_file(testutil::kSourceDir + "/examples/payloads/" + name); }

TEST(FwverifyLibrary, AcceptsTheExampleInChunksOfAnySize) {
    Example ex;
    for (const std::string& algorithm : algorithms()) {
        const KeyPair& k = key(algorithm);
        const std::string sig = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
        for (const size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{700}, size_t{1} << 20}) {
            SCOPED_TRACE(algorithm + " chunk " + std::to_string(chunk));
            const LibraryRun r = run_library({k.publicDer}, sig, ex.image, {}, chunk);
            ASSERT_EQ(r.status, 0) << r.reason;
            EXPECT_EQ(r.events, kExampleEvents);
            EXPECT_EQ(r.data[0], payload("boot.img"));
            EXPECT_EQ(r.data[1], payload("rootfs.bin"));
            EXPECT_EQ(r.data[3], payload("settings.txt"));
            EXPECT_EQ(r.data[4].substr(0, 8), "sha1sum ");
        }
    }
}

// Images of the other shapes fwpack packs: no items; empty items, a sparse one, an empty digest
// record; two backups of one item.
TEST(FwverifyLibrary, AcceptsImagesOfEveryShape) {
    using testutil::ItemPlan;
    ItemPlan sparse{"ROOTFS", "sparse", testutil::sparse_header() + std::string(64, '\x11')};
    sparse.fileType = 254;
    ItemPlan emptyRecord{"VERIFY", "e", std::string(48, '\0')};
    emptyRecord.verify = 1;
    ItemPlan backup1{"A", "b", ""}, backup2{"A", "c", ""};
    backup1.isBackupItem = backup2.isBackupItem = 1;
    backup1.itemSize = backup2.itemSize = 11;  // as fwpack writes a backup: the offset and size it shares
    struct Case {
        const char* name;
        std::vector<ItemPlan> items;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"no items", {}, {}},
        {"empty and sparse items",
         {{"E", "e", ""}, emptyRecord, sparse, {"F", "f", ""}},
         {"begin 0", "end 0", "begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}},
        {"two backups",
         {{"A", "a", "shared data"}, backup1, backup2},
         {"begin 0", "end 0", "shared 1 of 0", "shared 2 of 0"}},
    };
    const KeyPair& k = key(algorithms().front());
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::ImagePlan plan;
        plan.items = c.items;
        const std::string image = testutil::build_image(plan);
        testutil::write_file(dir / "i.img", image);
        const std::string manifest = manifest_of(dir / "i.img");
        const LibraryRun r =
            run_library({k.publicDer}, signature_file(manifest, {signature_line(manifest, k)}), image, {}, 5);
        EXPECT_EQ(r.status, 0) << r.reason;
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(FwverifyLibrary, KeysAsPemDerOrRawAndSignaturesFwpackMade) {
    Example ex;
    const KeyPair& k = key(algorithms().front());
    const std::string sig = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
    EXPECT_EQ(run_library({read_file(k.publicPem)}, sig, ex.image).status, 0);
    if (kCrypto == "openssl") {
        const KeyPair& ed = key("ed25519");
        const std::string edSig = signature_file(ex.manifest, {signature_line(ex.manifest, ed)});
        EXPECT_EQ(run_library({ed.publicDer.substr(ed.publicDer.size() - 32)}, edSig, ex.image).status, 0);
    }
    // A signature file fwpack wrote itself.
    const std::string pem = ex.dir / "fw.pem", pub = ex.dir / "fw.pub";
    ASSERT_EQ(testutil::run({testutil::kFwpack, "--keygen", "ecdsa-p256", pem, pub}).status, 0);
    ASSERT_EQ(testutil::run({testutil::kFwpack, "--sign", ex.path, pem}).status, 0);
    EXPECT_EQ(run_library({read_file(pub)}, read_file(ex.path + ".sig"), ex.image).status, 0);
}

TEST(FwverifyLibrary, PolicyAndThresholdBeforeAnyImageByte) {
    Example ex;
    const std::string algorithm = algorithms().back();
    const KeyPair &a = key(algorithm, "a"), &b = key(algorithm, "b"), &c = key(algorithm, "c");
    const std::string signedM = with_attributes(
        ex.manifest, {{"compatible", "board-a"}, {"note", "any \x01 bytes"}, {"version", "4294967297"}});
    const std::string two = signature_file(signedM, {signature_line(signedM, a), signature_line(signedM, b)});
    const std::string bare = signature_file(ex.manifest, {signature_line(ex.manifest, a)});
    std::string damaged = two;
    char& digit = damaged[damaged.size() - 3];  // one hex digit of b's signature, changed to another
    digit = digit == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::string sig;
        Policy policy;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"board and version match", {a.publicDer}, two, {"board-a", 4294967297u, 1}, 0},
        {"two of two keys", {a.publicDer, b.publicDer}, two, {{}, {}, 2}, 0},
        {"other board", {a.publicDer}, two, {"board-b", {}, 1}, FWVERIFY_INCOMPATIBLE},
        {"board compared byte for byte", {a.publicDer}, two, {"Board-a", {}, 1}, FWVERIFY_INCOMPATIBLE},
        {"no compatible signed", {a.publicDer}, bare, {"board-a", {}, 1}, FWVERIFY_INCOMPATIBLE},
        {"floor above the version, past 32 bits", {a.publicDer}, two, {{}, 4294967298u, 1}, FWVERIFY_OLD_VERSION},
        {"floor at 2^32 + 1 is no lower", {a.publicDer}, two, {{}, 4294967297u, 1}, 0},
        {"no version signed, floor 1", {a.publicDer}, bare, {{}, 1, 1}, FWVERIFY_OLD_VERSION},
        {"no version signed, floor 0", {a.publicDer}, bare, {{}, 0, 1}, 0},
        {"one key given twice counts once", {a.publicDer, read_file(a.publicPem)}, two, {{}, {}, 2}, FWVERIFY_THRESHOLD},
        {"two of three trusted, three needed", {a.publicDer, b.publicDer, c.publicDer}, two, {{}, {}, 3},
         FWVERIFY_THRESHOLD},
        {"signed by others only", {c.publicDer}, two, {}, FWVERIFY_UNTRUSTED},
        {"a trusted key's signature is bad", {a.publicDer, b.publicDer}, damaged, {}, FWVERIFY_INVALID_SIGNATURE},
        {"an untrusted key's bad signature does not count", {a.publicDer}, damaged, {}, 0},
        {"no key", {}, two, {}, FWVERIFY_NO_KEY},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryRun r = run_library(c.keys, c.sig, ex.image, c.policy);
        EXPECT_EQ(r.status, c.status) << r.reason;
        // A refusal the signature file and the policy decide comes before the stream.
        EXPECT_EQ(r.begun, c.status == 0) << r.reason;
    }
}

TEST(FwverifyLibrary, MalformedSignatureFilesAreRefusedWhole) {
    Example ex;
    const KeyPair& k = key(algorithms().front());
    const auto signed_with = [&](const std::vector<std::pair<std::string, std::string>>& attrs) {
        const std::string m = with_attributes(ex.manifest, attrs);
        return signature_file(m, {signature_line(m, k)});
    };
    const auto with_line = [&](const std::string& line) {
        std::string m = ex.manifest;
        m.insert(m.find('\n') + 1, line);
        return signature_file(m, {signature_line(m, k)});
    };
    const std::string good = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
    struct Case {
        const char* name;
        std::string sig;
    };
    const Case cases[] = {
        {"not a signature file", "fwpack-signatures 2\n"},
        {"manifest length past the end", "fwpack-signatures 1\nmanifest 99999\nfwpack-manifest 1\n"},
        {"a signature line repeated", good + good.substr(good.rfind("signature "))},
        {"a signature line of another form", good + "signature md5 key=00 00\n"},
        {"duplicate attribute", signed_with({{"a", "1"}, {"a", "2"}})},
        {"attributes out of order", signed_with({{"b", "1"}, {"a", "2"}})},
        {"attribute name with a capital", signed_with({{"Board", "x"}})},
        {"attribute name of 33 characters", signed_with({{std::string(33, 'a'), "x"}})},
        {"attribute value of 1025 bytes", signed_with({{"blob", std::string(1025, 'x')}})},
        {"attribute in upper-case hex", with_line("attr note=4A\n")},
        {"attribute of odd hex", with_line("attr note=4\n")},
        {"version with a leading zero", signed_with({{"version", "01"}})},
        {"version past 64 bits", signed_with({{"version", "18446744073709551616"}})},
        {"empty compatible", signed_with({{"compatible", ""}})},
        {"a manifest line that is no record", with_line("hello world\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryRun r = run_library({k.publicDer}, c.sig, ex.image);
        EXPECT_EQ(r.status, FWVERIFY_BAD_SIGNATURE_FILE) << r.reason;
        EXPECT_FALSE(r.begun);
    }
    // What is allowed: the largest values and names, any bytes in a value, an empty one.
    const std::string edge = signed_with({{"blob", std::string(1024, '\0')},
                                          {"empty", ""},
                                          {"version", "18446744073709551615"},
                                          {std::string(32, 'z'), "x"}});
    EXPECT_EQ(run_library({k.publicDer}, edge, ex.image).status, 0);
}

// A key in DER made by an openssl command line (asn1parse -genconf), as bytes.
std::string der_of(const TempDir& dir, const std::string& config) {
    testutil::write_file(dir / "k.cnf", config);
    const testutil::RunResult r =
        sh("openssl asn1parse -genconf '" + (dir / "k.cnf") + "' -out '" + (dir / "k.der") + "' > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "k.der");
}

std::string rsa_der(const TempDir& dir, const std::string& modulusHex, const std::string& exponent) {
    return der_of(dir,
                  "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n[alg]\n"
                  "oid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x" +
                      modulusHex + "\ne=INTEGER:" + exponent + "\n");
}

std::string ec_der(const TempDir& dir, const std::string& pointHex) {
    return der_of(dir, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:" + pointHex +
                           "\n[alg]\noid=OID:id-ecPublicKey\ncurve=OID:prime256v1\n");
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

int add_key(const std::string& bytes, std::string* reason) {
    fwverify_ctx v;
    fwverify_init(&v);
    const int status = fwverify_add_key(&v, bytes.data(), bytes.size());
    *reason = fwverify_reason(&v);
    fwverify_release(&v);
    return status;
}

TEST(FwverifyLibrary, DegenerateAndUnsupportedKeysAreRefused) {
    TempDir dir;
    const std::string modulus2048 = "c" + std::string(511, '3');  // odd, 2048 bits
    const std::string modulus1024 = "c" + std::string(255, '3');
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out '" + (dir / "p384.pem") +
                 "' && openssl pkey -in '" + (dir / "p384.pem") + "' -pubout -out '" + (dir / "p384.pub") + "'")
                  .status,
              0);
    const KeyPair& ec = key("ecdsa-p256");
    std::string offCurve = ec.publicDer;
    offCurve[offCurve.size() - 1] ^= 1;  // y no longer fits x
    struct Case {
        const char* name;
        std::string key;
        const char* reason;  // part of it
    };
    std::vector<Case> cases = {
        {"RSA of 1024 bits", rsa_der(dir, modulus1024, "65537"), "fewer than 2048 bits"},
        {"RSA exponent 3", rsa_der(dir, modulus2048, "3"), "even or below 65537"},
        {"RSA exponent 65535", rsa_der(dir, modulus2048, "65535"), "even or below 65537"},
        {"RSA exponent even", rsa_der(dir, modulus2048, "65538"), "even or below 65537"},
        {"EC point not on P-256", offCurve, "P-256"},
        {"EC point at infinity", ec_der(dir, "00"), "public-key check"},
        {"EC point compressed", ec_der(dir, "02" + std::string(64, '1')), "uncompressed"},
        {"EC on P-384", read_file(dir / "p384.pub"), "P-256"},
        {"private key PEM", read_file(ec.privatePem), "give the public key"},
        {"private key DER", read_file(ec.privatePem).substr(0, 0) + unhex("3003020100"), "give the public key"},
        {"not a key", "hello, this is not a key at all (nor 32 bytes long)\n", "not a public key"},
    };
    // The small-order Ed25519 points, each with either sign bit (as raw keys and in DER).
    for (const char* y : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                          "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        for (const bool sign : {false, true}) {
            std::string raw = unhex(y);
            if (sign) raw[31] = static_cast<char>(raw[31] | 0x80);
            cases.push_back({"small-order Ed25519", raw, "small order"});
            cases.push_back({"small-order Ed25519 in DER", unhex("302a300506032b6570032100") + raw, "small order"});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(add_key(c.key, &reason), FWVERIFY_BAD_KEY);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The same forms with sound numbers load.
    std::string reason;
    EXPECT_EQ(add_key(rsa_der(dir, modulus2048, "65537"), &reason), 0) << reason;
    EXPECT_EQ(add_key(ec.publicDer, &reason), 0) << reason;
    if (kCrypto == "mbedtls") {
        EXPECT_EQ(add_key(key("ed25519").publicDer, &reason), FWVERIFY_BAD_KEY);
        EXPECT_NE(reason.find("does not support"), std::string::npos) << reason;
    }
}

// Signs a manifest written by hand, and runs the library over `image` with it.
LibraryRun run_signed(const std::string& manifest, const std::string& image) {
    const KeyPair& k = key(algorithms().front());
    return run_library({k.publicDer}, signature_file(manifest, {signature_line(manifest, k)}), image);
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// What a signature file declares of its image, from its first bytes alone: enough of them to hold
// the table record, or the whole file; anything less, or another file, declares nothing.
TEST(FwverifyLibrary, TheImageASignatureFileDeclaresFromItsHead) {
    Example ex;
    const std::string m = with_attributes(ex.manifest, {{"compatible", "board-a"}, {"note", std::string(1024, 'x')}});
    const std::string sig = signature_file(m, {});
    const size_t afterTable = sig.find('\n', sig.find("\ntable ") + 1) + 1;
    std::string many = ex.manifest;
    for (int i = 0; i < 65; ++i) many.insert(many.find('\n') + 1, "attr a" + testutil::numbered("", 99 - i) + "=\n");
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"the whole file", sig, 0},
        {"up to the table record", sig.substr(0, afterTable), 0},
        {"one byte short of it", sig.substr(0, afterTable - 1), FWVERIFY_BAD_SIGNATURE_FILE},
        {"65 attribute lines", signature_file(many, {}), FWVERIFY_BAD_SIGNATURE_FILE},
        {"a manifest length shorter than the records",
         replace(sig, "manifest " + std::to_string(m.size()), "manifest 100"), FWVERIFY_BAD_SIGNATURE_FILE},
        {"not a signature file", ex.manifest, FWVERIFY_BAD_SIGNATURE_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 0, entries = 0;
        EXPECT_EQ(fwverify_declared_image(c.head.data(), c.head.size(), &size, &entries), c.status);
        if (c.status == 0) {
            EXPECT_EQ(size, ex.image.size());
            EXPECT_EQ(entries, 5u);
        }
    }
}

TEST(FwverifyLibrary, HostileLayoutsAreRefusedBeforeAnyItem) {
    using testutil::ImagePlan;
    // Items whose data overlap without being the same: fwpack makes their manifest (their distinct
    // data is no longer than the file), the device does not stream them.
    ImagePlan overlap;
    overlap.items = {{"A", "a", std::string(100, 'a')}, {"B", "b", std::string(100, 'b')}};
    overlap.items[1].dataOffset = 64 + 2 * 128 + 50;
    overlap.items[1].itemSize = 50;
    const std::string overlapImage = testutil::build_image(overlap);
    TempDir dir;
    testutil::write_file(dir / "o.img", overlapImage);
    const std::string overlapManifest = manifest_of(dir / "o.img");
    ASSERT_FALSE(overlapManifest.empty());

    Example ex;
    const std::string m = ex.manifest;
    struct Case {
        const char* name;
        std::string manifest, image;
    };
    const Case cases[] = {
        {"overlapping items", overlapManifest, overlapImage},
        {"table count that lies", replace(m, "entries=5", "entries=6"), ex.image},
        {"one entry record missing", replace(m, m.substr(m.find("entry 4 "), m.find("gap ") - m.find("entry 4 ")), ""),
         ex.image},
        {"item in the table", replace(m, "bytes=3712+10244", "bytes=640+10244"), ex.image},
        {"item past the end", replace(m, "bytes=13956+53", "bytes=13956+530"), ex.image},
        {"offset overflows", replace(m, "bytes=13956+53", "bytes=18446744073709551615+53"), ex.image},
        {"a gap missing", replace(m, m.substr(m.find("gap 3709")), "gap 14009+3 sha256=" + std::string(64, '0') + "\n"),
         ex.image},
        {"records out of order", replace(m, "gap 3709", "gap 3710"), ex.image},
        {"shared data of two hashes",
         replace(m, "shares=0 digest-record=no sha256=61e3", "shares=0 digest-record=no sha256=71e3"), ex.image},
        {"image too short for its table", replace(m, "image size=14060", "image size=700"), ex.image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryRun r = run_signed(c.manifest, c.image);
        EXPECT_EQ(r.status, FWVERIFY_MISMATCH) << r.reason;
        EXPECT_FALSE(r.begun) << r.reason;
        EXPECT_TRUE(r.events.empty());
    }
}

TEST(FwverifyLibrary, StreamThatEndsEarlyRunsOnOrDiffers) {
    Example ex;
    const KeyPair& k = key(algorithms().front());
    const std::string sig = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
    std::string header = ex.image, tableEntry = ex.image, item = ex.image, gap = ex.image;
    header[30] ^= 1;            // a reserved byte of the header
    tableEntry[64 + 120] ^= 1;  // a reserved byte of entry 0
    item[13956 + 10] ^= 1;      // the settings item
    gap[3710] ^= 1;             // a zero byte before the root file system
    struct Case {
        const char* name;
        std::string image;
        std::vector<std::string> events;  // what the sink saw
    };
    const Case cases[] = {
        {"header", header, {"discard 27"}},
        {"table", tableEntry, {"discard 27"}},
        {"gap", gap, {"begin 0", "end 0", "shared 2 of 0", "discard 27"}},
        {"item", item, {"begin 0", "end 0", "shared 2 of 0", "begin 1", "end 1", "begin 3", "discard 27"}},
        {"ends early",
         ex.image.substr(0, ex.image.size() - 1),
         {"begin 0", "end 0", "shared 2 of 0", "begin 1", "end 1", "begin 3", "end 3", "begin 4", "discard 27"}},
        {"runs on",
         ex.image + "x",
         {"begin 0", "end 0", "shared 2 of 0", "begin 1", "end 1", "begin 3", "end 3", "begin 4", "end 4",
          "discard 27"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryRun r = run_library({k.publicDer}, sig, c.image, {}, 1000);
        EXPECT_EQ(r.status, FWVERIFY_MISMATCH) << r.reason;
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(FwverifyLibrary, CallsOutOfOrderAndSinkFailures) {
    Example ex;
    const KeyPair& k = key(algorithms().front());
    const std::string sig = signature_file(ex.manifest, {signature_line(ex.manifest, k)});
    fwverify_ctx v;
    EXPECT_EQ(fwverify_push(&v, "x", 1), FWVERIFY_MISUSE);  // never initialised (zeroed or not)
    fwverify_init(&v);
    EXPECT_EQ(fwverify_push(&v, "x", 1), FWVERIFY_MISUSE);
    EXPECT_EQ(fwverify_add_key(&v, k.publicDer.data(), k.publicDer.size()), FWVERIFY_MISUSE);  // the failure sticks
    fwverify_release(&v);

    fwverify_init(&v);
    EXPECT_EQ(fwverify_set_threshold(&v, 0), FWVERIFY_MISUSE);
    fwverify_release(&v);

    // A sink that cannot take the data stops the check and is told to discard.
    fwverify_init(&v);
    fwverify_add_key(&v, k.publicDer.data(), k.publicDer.size());
    fwverify_load_signatures(&v, sig.data(), sig.size());
    std::vector<uint64_t> memory(fwverify_entry_memory(&v) / 8);
    int discarded = 0;
    fwverify_sink sink{};
    sink.data = [](void*, const fwverify_item*, const unsigned char*, size_t) { return 1; };
    sink.discard = [](void* user, int status, const char*) { *static_cast<int*>(user) = status; };
    ASSERT_EQ(fwverify_begin(&v, memory.data(), memory.size() * 8, &sink, &discarded), 0);
    EXPECT_EQ(fwverify_push(&v, ex.image.data(), ex.image.size()), FWVERIFY_SINK_FAILED);
    EXPECT_EQ(discarded, FWVERIFY_SINK_FAILED);
    EXPECT_EQ(fwverify_finish(&v), FWVERIFY_SINK_FAILED);
    fwverify_release(&v);
}

}  // namespace
