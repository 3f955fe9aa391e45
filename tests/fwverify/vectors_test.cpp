// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Public test vectors (tests/fwverify/vectors) through the verifier's own signature check: each
// group's key through fwverify_add_key, each signature through the check the signature lines
// get, and the verdict compared with the expected one. A key the verifier refuses (an Ed25519 key
// of small order) must be one whose every signature is expected invalid. The files hold no
// "acceptable" results; one would fail here until a choice is made for it. The RSA-PSS files
// expect a salt of 32 bytes; our signatures may have a salt of any length (as fwpack accepts
// them), so a signature whose only change is its salt length ("s_len changed to N") is valid here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwverify/fwverify.h"
#include "fwverify/fwverify_internal.h"
#include "test_util.h"

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The string value of the next "name": "value" from `*at` on, *at moved past it; false at the end.
bool next_value(const std::string& json, const std::string& name, size_t* at, std::string* value) {
    const size_t key = json.find("\"" + name + "\"", *at);
    if (key == std::string::npos) return false;
    const size_t open = json.find('"', json.find(':', key) + 1), close = json.find('"', open + 1);
    *value = json.substr(open + 1, close - open - 1);
    *at = close + 1;
    return true;
}

struct Vector {
    std::string key, message, signature;
    bool valid;
};

// Every test of the file, with its group's key (DER), in order.
std::vector<Vector> vectors_of(const std::string& file) {
    const std::string json = testutil::read_file(testutil::kSourceDir + "/tests/fwverify/vectors/" + file);
    std::vector<Vector> out;
    std::string key, value;
    for (size_t at = 0;;) {
        const size_t nextKey = json.find("\"publicKeyDer\"", at), nextMsg = json.find("\"msg\"", at);
        if (nextMsg == std::string::npos) break;
        if (nextKey < nextMsg) {
            next_value(json, "publicKeyDer", &at, &value);
            key = unhex(value);
            continue;
        }
        Vector v{key, "", "", false};
        const size_t comment = json.find("\"comment\"", at);
        std::string text;
        if (comment < nextMsg) next_value(json, "comment", &at, &text);
        next_value(json, "msg", &at, &value);
        v.message = unhex(value);
        next_value(json, "sig", &at, &value);
        v.signature = unhex(value);
        next_value(json, "result", &at, &value);
        EXPECT_TRUE(value == "valid" || value == "invalid") << file << ": a result of " << value;
        v.valid = value == "valid" || text.rfind("s_len changed to ", 0) == 0;
        out.push_back(v);
    }
    return out;
}

void run_vectors(const std::string& file, fwv::KeyKind kind, size_t expected) {
    const std::vector<Vector> vectors = vectors_of(file);
    ASSERT_EQ(vectors.size(), expected) << "the file was not read whole";
    size_t checked = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
        const Vector& v = vectors[i];
        SCOPED_TRACE(file + " test " + std::to_string(i + 1));
        fwverify_ctx ctx;
        fwverify_init(&ctx);
        if (fwverify_add_key(&ctx, v.key.data(), v.key.size()) != 0) {
            EXPECT_FALSE(v.valid) << "key refused: " << fwverify_reason(&ctx);
            fwverify_release(&ctx);
            continue;
        }
        fwv::Context* c = fwv::context_of(&ctx);
        unsigned char digest[32];
        const auto* message = reinterpret_cast<const unsigned char*>(v.message.data());
        ASSERT_TRUE(fwv::sha256_start(&c->sha) && fwv::sha256_update(&c->sha, message, v.message.size()) &&
                    fwv::sha256_finish(&c->sha, digest));
        const int valid =
            fwv::verify_signature(c->keys[0], kind, message, v.message.size(), digest,
                                  reinterpret_cast<const unsigned char*>(v.signature.data()), v.signature.size());
        EXPECT_EQ(valid, v.valid ? 1 : 0);
        ++checked;
        fwverify_release(&ctx);
    }
    EXPECT_GT(checked, vectors.size() / 2);
}

TEST(FwverifyVectors, Ed25519) {
    if (std::string(fwverify_backend()) == "mbedtls") GTEST_SKIP() << "Mbed TLS 2.28 has no Ed25519";
    run_vectors("ed25519_test.json", fwv::kEd25519, 151);
}

TEST(FwverifyVectors, EcdsaP256Sha256) { run_vectors("ecdsa_secp256r1_sha256_test.json", fwv::kP256, 484); }

TEST(FwverifyVectors, RsaPss2048And3072) {
    run_vectors("rsa_pss_2048_sha256_mgf1_32_test.json", fwv::kRsa, 108);
    run_vectors("rsa_pss_3072_sha256_mgf1_32_test.json", fwv::kRsa, 108);
}

}  // namespace
