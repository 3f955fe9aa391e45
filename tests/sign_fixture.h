// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What the signing tests share: fwpack run with its words, the example image packed in a scratch
// directory with keys made beside it, and the pieces of a signature file taken apart.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace testutil {

inline std::string q(const std::string& s) { return "'" + s + "'"; }

inline RunResult fw(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), kFwpack);
    return run(args, cwd);
}

// The example image, packed by fwpack; entries 0 and 2 share data, entry 4 is a digest record.
struct Signed {
    TempDir dir;
    std::string img, sig;

    Signed() : img(dir / "ex.img"), sig(dir / "ex.img.sig") {
        const RunResult r = fw({"-r", kSourceDir + "/examples/image.cfg", kSourceDir + "/examples/payloads/", img});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A key pair made by fwpack: NAME.pem and NAME.pub; the path without the ending.
    std::string key(const std::string& name, const std::string& algorithm = "ed25519") {
        const RunResult r = fw({"--keygen", algorithm, dir / (name + ".pem"), dir / (name + ".pub")});
        EXPECT_EQ(r.status, 0) << r.err;
        return dir / name;
    }
};

inline bool have_openssl() { return have_program("openssl"); }

inline std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The raw bytes of the signature line for `algorithm` in a signature file.
inline std::string signature_in(const std::string& sigFile, const std::string& algorithm) {
    const std::string text = read_file(sigFile);
    const size_t at = text.find("\nsignature " + algorithm + " key=");
    if (at == std::string::npos) return "";
    const size_t from = text.find(' ', at + 12 + algorithm.size()) + 1;
    return unhex(text.substr(from, text.find('\n', from) - from));
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
}

// A signature file of `manifest` with one Ed25519 signature line of `key` (the path without its
// ending) over those bytes, made by openssl; empty when openssl cannot.
inline std::string signed_by_openssl(const std::string& manifest, const std::string& key, const TempDir& dir) {
    write_file(dir / "m.bin", manifest);
    const RunResult sign =
        sh("openssl pkeyutl -sign -rawin -inkey " + q(key + ".pem") + " -in " + q(dir / "m.bin") + " -out " +
           q(dir / "m.sig") + " && openssl pkey -pubin -in " + q(key + ".pub") + " -outform DER | sha256sum");
    if (sign.status != 0) return "";
    const std::string raw = read_file(dir / "m.sig");
    std::string hex;
    for (unsigned char c : raw) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return "fwpack-signatures 1\nmanifest " + std::to_string(manifest.size()) + "\n" + manifest +
           "signature ed25519 key=" + sign.out.substr(0, 64) + " " + hex + "\n";
}

}  // namespace testutil
