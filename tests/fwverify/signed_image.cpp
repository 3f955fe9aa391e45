// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
#include "signed_image.h"

#include <gtest/gtest.h>

#include <map>

#include "fwverify/fwverify.h"

namespace fwvtest {

using testutil::read_file;
using testutil::RunResult;
using testutil::sh;
using testutil::write_file;

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

TempDir& key_dir() {
    static TempDir* dir = new TempDir;  // lives as long as the test program
    return *dir;
}

}  // namespace

std::string hex_of(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

const KeyPair& key(const std::string& algorithm, const std::string& name) {
    static std::map<std::string, KeyPair> made;
    const std::string tag = algorithm + "-" + name;
    auto found = made.find(tag);
    if (found != made.end()) return found->second;
    const std::string options = algorithm == "ed25519"      ? "-algorithm ED25519"
                                : algorithm == "ecdsa-p256" ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                                                            : "-algorithm RSA -pkeyopt rsa_keygen_bits:3072";
    KeyPair k;
    k.algorithm = algorithm;
    k.privatePem = key_dir() / (tag + ".pem");
    k.publicPem = key_dir() / (tag + ".pub");
    const RunResult gen = sh("openssl genpkey " + options + " -out " + q(k.privatePem) + " && openssl pkey -in " +
                             q(k.privatePem) + " -pubout -out " + q(k.publicPem) + " && openssl pkey -in " +
                             q(k.privatePem) + " -pubout -outform DER -out " + q(k.publicPem + ".der"));
    EXPECT_EQ(gen.status, 0) << gen.err;
    k.publicDer = read_file(k.publicPem + ".der");
    const RunResult id = sh("sha256sum " + q(k.publicPem + ".der"));
    k.id = id.out.substr(0, 64);
    return made.emplace(tag, k).first->second;
}

std::vector<std::string> algorithms() {
    if (kCrypto == "mbedtls") return {"ecdsa-p256", "rsa-3072"};
    return {"ed25519", "ecdsa-p256", "rsa-3072"};
}

std::string signature_line(const std::string& manifest, const KeyPair& k) {
    TempDir dir;
    write_file(dir / "m", manifest);
    const std::string in = q(dir / "m"), out = q(dir / "s"), keyFile = q(k.privatePem);
    std::string command, name;
    if (k.algorithm == "ed25519") {
        command = "openssl pkeyutl -sign -rawin -inkey " + keyFile + " -in " + in + " -out " + out;
        name = "ed25519";
    } else if (k.algorithm == "ecdsa-p256") {
        command = "openssl dgst -sha256 -sign " + keyFile + " -out " + out + " " + in;
        name = "ecdsa-p256-sha256";
    } else {
        command = "openssl dgst -sha256 -sign " + keyFile + " -sigopt rsa_padding_mode:pss -out " + out + " " + in;
        name = "rsa-pss-sha256";
    }
    const RunResult r = sh(command);
    EXPECT_EQ(r.status, 0) << r.err;
    return "signature " + name + " key=" + k.id + " " + hex_of(read_file(dir / "s")) + "\n";
}

std::string signature_file(const std::string& manifest, const std::vector<std::string>& lines) {
    std::string file = "fwpack-signatures 1\nmanifest " + std::to_string(manifest.size()) + "\n" + manifest;
    for (const std::string& line : lines) file += line;
    return file;
}

std::string with_attributes(const std::string& manifest,
                            const std::vector<std::pair<std::string, std::string>>& attrs) {
    const size_t first = manifest.find('\n') + 1;
    std::string lines;
    for (const auto& [name, value] : attrs) lines += "attr " + name + "=" + hex_of(value) + "\n";
    return manifest.substr(0, first) + lines + manifest.substr(first);
}

std::string manifest_of(const std::string& path) {
    const RunResult r = testutil::run({testutil::kFwpack, "--sign-input", path});
    return r.status == 0 ? r.out : "";
}

Example::Example() : path(dir / "ex.img") {
    const RunResult r = testutil::run({testutil::kFwpack, "-r", testutil::kSourceDir + "/examples/image.cfg",
                                       testutil::kSourceDir + "/examples/payloads/", path});
    EXPECT_EQ(r.status, 0) << r.err;
    image = read_file(path);
    manifest = manifest_of(path);
}

namespace {

struct Recorder {
    LibraryRun* run;
    static Recorder* of(void* user) { return static_cast<Recorder*>(user); }
    void add(const std::string& event) { run->events.push_back(event); }
};

int on_begin(void* user, const fwverify_item* item) {
    Recorder* r = Recorder::of(user);
    r->add("begin " + std::to_string(item->entry));
    if (r->run->data.size() <= item->entry) r->run->data.resize(item->entry + 1);
    r->run->data[item->entry].clear();
    return 0;
}
int on_data(void* user, const fwverify_item* item, const unsigned char* bytes, size_t size) {
    Recorder::of(user)->run->data[item->entry].append(reinterpret_cast<const char*>(bytes), size);
    return 0;
}
int on_end(void* user, const fwverify_item* item) {
    Recorder::of(user)->add("end " + std::to_string(item->entry));
    return 0;
}
int on_shared(void* user, const fwverify_item* item) {
    Recorder::of(user)->add("shared " + std::to_string(item->entry) + " of " + std::to_string(item->data_of));
    return 0;
}
void on_discard(void* user, int status, const char*) { Recorder::of(user)->add("discard " + std::to_string(status)); }

}  // namespace

LibraryRun run_library(const std::vector<std::string>& keys, const std::string& sigFile, const std::string& image,
                       const Policy& policy, size_t chunk) {
    LibraryRun run;
    fwverify_ctx v;
    fwverify_init(&v);
    for (const std::string& k : keys) fwverify_add_key(&v, k.data(), k.size());
    if (policy.compatible) fwverify_set_compatible(&v, policy.compatible->data(), policy.compatible->size());
    if (policy.floor) fwverify_set_min_version(&v, *policy.floor);
    fwverify_set_threshold(&v, policy.threshold);
    fwverify_load_signatures(&v, sigFile.data(), sigFile.size());
    std::vector<uint64_t> memory(fwverify_entry_memory(&v) / 8 + 1);
    Recorder recorder{&run};
    const fwverify_sink sink{on_begin, on_data, on_end, on_shared, on_discard};
    run.begun = fwverify_begin(&v, memory.data(), memory.size() * 8, &sink, &recorder) == 0;
    if (run.begun) {
        for (size_t at = 0; at < image.size() && fwverify_status(&v) == 0; at += chunk) {
            const size_t n = std::min(chunk, image.size() - at);
            if (fwverify_push(&v, image.data() + at, n) == 0) run.pushed = at + n;
        }
        fwverify_finish(&v);
    }
    run.status = fwverify_status(&v);
    run.reason = fwverify_reason(&v);
    fwverify_release(&v);
    return run;
}

}  // namespace fwvtest
