// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Hardware keys for real: keys made on a SoftHSM token sign through OpenSSL's PKCS#11 provider,
// named by pkcs11: URIs, and their signatures verify in openssl and in --verify-sig with the
// public keys read off the token. Skipped, with the reason, where the packages are missing
// (scripts/deps.sh --test installs softhsm2, opensc and pkcs11-provider).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign_fixture.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kProvider = "/usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11.so";

TEST(HardwareKeys, SignOnASoftHsmTokenThroughPkcs11Uris) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the provider loads SoftHSM with RTLD_DEEPBIND, which the address sanitizer's runtime refuses";
#endif
    if (!file_exists(kSoftHsm) || !file_exists(kProvider) || !have_program("pkcs11-tool") ||
        !have_program("softhsm2-util") || !have_openssl()) {
        GTEST_SKIP() << "softhsm2, opensc or pkcs11-provider is not installed (bash scripts/deps.sh --test)";
    }
    Signed s;
    const std::string d = s.dir.path().string();
    write_file(s.dir / "softhsm2.conf", "directories.tokendir = " + d + "/tokens\nobjectstore.backend = file\n");
    // SoftHSM's module crashes at exit when the provider finalises it: no-deinit.
    write_file(s.dir / "openssl.cnf",
               "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
               "[provider_sect]\ndefault = default_sect\npkcs11 = pkcs11_sect\n[default_sect]\nactivate = 1\n"
               "[pkcs11_sect]\nmodule = " +
                   kProvider + "\npkcs11-module-path = " + kSoftHsm +
                   "\npkcs11-module-token-pin = 1234\npkcs11-module-quirks = no-deinit\nactivate = 1\n");
    const std::string env = "cd " + q(d) + " && export SOFTHSM2_CONF=" + q(s.dir / "softhsm2.conf") + " && ";
    const std::string token = env + "OPENSSL_CONF=" + q(s.dir / "openssl.cnf") + " ";
    ASSERT_EQ(sh(env + "mkdir tokens && softhsm2-util --init-token --free --label fw --pin 1234 --so-pin 5678").status,
              0);

    struct Algorithm {
        const char* label;
        const char* keyType;  // pkcs11-tool's
        const char* name;     // in the signature file
        const char* verify;   // openssl's check of signature S over M under P
    };
    const std::vector<Algorithm> algorithms = {
        {"ed", "EC:edwards25519", "ed25519", "openssl pkeyutl -verify -rawin -pubin -inkey P -in M -sigfile S"},
        {"ec", "EC:prime256v1", "ecdsa-p256-sha256", "openssl dgst -sha256 -verify P -signature S M"},
        {"rsa", "rsa:2048", "rsa-pss-sha256",
         "openssl dgst -sha256 -verify P -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature S M"},
    };
    write_file(s.dir / "M", fw({"--sign-input", s.img}).out);
    std::vector<std::string> publicKeys;
    for (size_t i = 0; i < algorithms.size(); ++i) {
        const Algorithm& a = algorithms[i];
        SCOPED_TRACE(a.name);
        const std::string id = std::to_string(i + 1);
        const RunResult made = sh(env + "pkcs11-tool --module " + kSoftHsm + " --token-label fw --login --pin 1234" +
                                  " --keypairgen --key-type " + a.keyType + " --label " + a.label + " --id " + id);
        if (made.status != 0) {
            GTEST_LOG_(INFO) << "SoftHSM makes no " << a.keyType << " key here: " << made.err;
            continue;
        }
        const std::string uri = std::string("pkcs11:token=fw;object=") + a.label;
        const std::string pub = std::string(a.label) + ".pub";
        ASSERT_EQ(sh(token + "openssl pkey -pubin -in '" + uri + ";type=public' -pubout -out " + pub).status, 0);
        // Signed on the token: no terminal, nothing on standard input, the PIN from the configuration.
        const RunResult sign =
            sh(token + "timeout 60 " + q(kFwpack) + " --sign ex.img '" + uri + ";type=private' < /dev/null");
        ASSERT_EQ(sign.status, 0) << sign.err;
        EXPECT_NE(sign.out.find(std::string("added the ") + a.name + " signature of key "), std::string::npos);
        write_file(s.dir / "S", signature_in(s.sig, a.name));
        std::string verify = a.verify;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{" P ", " " + pub + " "}}) {
            verify.replace(verify.find(from), from.size(), to);
        }
        const RunResult checked = sh("cd " + q(d) + " && " + verify);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        publicKeys.push_back(s.dir / pub);
    }
    ASSERT_FALSE(publicKeys.empty()) << "SoftHSM made no key";
    std::vector<std::string> args = {"--verify-sig", s.img, "--all"};
    args.insert(args.end(), publicKeys.begin(), publicKeys.end());
    const RunResult all = fw(args);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(count(all.out, "\nok   signature "), publicKeys.size()) << all.out;
}

}  // namespace
