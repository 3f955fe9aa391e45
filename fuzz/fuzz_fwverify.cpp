// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: the device verifier's streaming parser. The input is
//   2 bytes    the manifest's length M, little-endian
//   M bytes    a manifest, which the harness signs with a key of its own, so that hostile
//              manifests get past the signature check and reach the layout and the stream
//   1 byte     the size of the pushes: 1 + 61 times this byte
//   the rest   the image
// The whole input is also given to the library once as a signature file, for its parser.
//
// Properties, besides no crash, leak or undefined behaviour:
//   1. the sink's calls form items: begin, data, end (or the discard), the bytes between them
//      the item's size by its end; a discard at most once, and only after fwverify_begin;
//   2. nothing reaches the sink when fwverify_begin refuses;
//   3. an accepted image is one fwpack makes a manifest of, the signed one with its attribute
//      lines taken out, and every entry was handed out once (begun and ended, or shared);
//   4. fwpack's check of the same image against the same signature file (check_signatures, as
//      --verify-sig makes it) gives the same status as the device's, whatever it is.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/work_pool.h"
#include "fwpack/signing.h"
#include "fwverify/fwverify.h"
#include "image/manifest.h"
#include "support.h"

namespace {

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string publicDer, id;

    Signer() {
        static const unsigned char kSeed[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed);
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key, &der);
        publicDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        unsigned char digest[32];
        size_t length = 0;
        EVP_Q_digest(nullptr, "SHA256", nullptr, publicDer.data(), publicDer.size(), digest, &length);
        id = hex_text(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    }

    std::string signature_file(const std::string& manifest) const {
        unsigned char sig[64];
        size_t length = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
        EVP_MD_CTX_free(ctx);
        return "fwpack-signatures 1\nmanifest " + std::to_string(manifest.size()) + "\n" + manifest +
               "signature ed25519 key=" + id + " " + hex_text(std::string_view(reinterpret_cast<char*>(sig), length)) +
               "\n";
    }
};

// What the sink saw, checked as it goes (property 1).
struct Watch {
    bool begun = false;  // fwverify_begin succeeded
    bool inItem = false, discarded = false;
    uint32_t entry = 0;
    uint64_t size = 0, got = 0;
    std::vector<int> handed;  // by entry: times handed out

    void hand(uint32_t e) {
        if (handed.size() <= e) handed.resize(e + 1);
        ++handed[e];
    }
};

int on_begin(void* user, const fwverify_item* item) {
    Watch* w = static_cast<Watch*>(user);
    fuzz::require(w->begun && !w->inItem && !w->discarded, "begin outside the stream or inside an item");
    w->inItem = true;
    w->entry = item->entry;
    w->size = item->size;
    w->got = 0;
    return 0;
}
int on_data(void* user, const fwverify_item* item, const unsigned char*, size_t n) {
    Watch* w = static_cast<Watch*>(user);
    fuzz::require(w->inItem && item->entry == w->entry && w->got + n <= w->size, "data outside its item");
    w->got += n;
    return 0;
}
int on_end(void* user, const fwverify_item* item) {
    Watch* w = static_cast<Watch*>(user);
    fuzz::require(w->inItem && item->entry == w->entry && w->got == w->size, "an item ended short");
    w->inItem = false;
    w->hand(item->entry);
    return 0;
}
int on_shared(void* user, const fwverify_item* item) {
    Watch* w = static_cast<Watch*>(user);
    fuzz::require(!w->inItem && item->data_of != item->entry, "shared data inside an item");
    w->hand(item->entry);
    return 0;
}
void on_discard(void* user, int, const char*) {
    Watch* w = static_cast<Watch*>(user);
    fuzz::require(w->begun && !w->discarded, "a discard before the stream, or twice");
    w->discarded = true;
}

// The manifest without its attribute lines.
std::string without_attributes(const std::string& m) {
    std::string out;
    for (size_t at = 0; at < m.size();) {
        const size_t end = m.find('\n', at);
        const size_t next = end == std::string::npos ? m.size() : end + 1;
        if (m.compare(at, 5, "attr ") != 0) out.append(m, at, next - at);
        at = next;
    }
    return out;
}

// Property 3: fwpack's manifest of the image equals the signed one.
void check_accepted(const std::string& signedManifest, const uint8_t* image, size_t size, const Watch& w) {
    static WorkPool pool(1);
    const int fd = memfd_create("image", 0);
    fuzz::require(fd >= 0 && (size == 0 || write(fd, image, size) == static_cast<ssize_t>(size)), "memfd");
    std::string manifest, error;
    const bool made = make_manifest(fd, pool, &manifest, &error);
    close(fd);
    fuzz::require(made, "an accepted image has no manifest");
    fuzz::require(manifest == without_attributes(signedManifest), "an accepted image is not the signed one");
    for (const int times : w.handed) fuzz::require(times == 1, "an entry handed out other than once");
}

// Property 4: fwpack's status for the image and the signature file, the key trusted.
int host_status(const std::string& sigFile, const uint8_t* image, size_t size, const std::string& key) {
    fuzz::Scratch s;
    s.write("image", image, size);
    s.write("image.sig", sigFile);
    s.write("key.der", key);
    const int fd = open((s / "image").c_str(), O_RDONLY | O_CLOEXEC);
    fuzz::require(fd >= 0, "the scratch image");
    SignatureCheck check;
    check.keys = {s / "key.der"};
    // (Not guarded: the check writes nothing, and its key loader opens the terminal, if any, to
    // know whether it could ask for a passphrase.)
    const int status = check_signatures(fd, s / "image", check).status;
    close(fd);
    return status;
}

// The device's status, the properties 1 to 3 checked on the way.
int run(const std::string& sigFile, const std::string& manifest, const uint8_t* image, size_t size, size_t chunk,
        const std::string& key) {
    fwverify_ctx v;
    fwverify_init(&v);
    fwverify_add_key(&v, key.data(), key.size());
    fwverify_load_signatures(&v, sigFile.data(), sigFile.size());
    std::vector<uint64_t> memory(fwverify_entry_memory(&v) / 8);
    Watch w;
    const fwverify_sink sink{on_begin, on_data, on_end, on_shared, on_discard};
    w.begun = fwverify_begin(&v, memory.data(), memory.size() * 8, &sink, &w) == 0;
    if (w.begun) {
        for (size_t at = 0; at < size && fwverify_status(&v) == 0; at += chunk) {
            fwverify_push(&v, image + at, std::min(chunk, size - at));
        }
        if (fwverify_finish(&v) == 0) {
            fuzz::require(!w.inItem && !w.discarded, "accepted inside an item or after a discard");
            check_accepted(manifest, image, size, w);
        } else {
            fuzz::require(w.discarded, "a refused stream without a discard");
        }
    }
    const int status = fwverify_status(&v);
    fwverify_release(&v);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Signer signer;
    const std::string whole(reinterpret_cast<const char*>(data), size);
    run(whole, "", nullptr, 0, 1, signer.publicDer);  // the input as a signature file
    if (size < 3) return 0;
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 3);
    const std::string manifest(reinterpret_cast<const char*>(data + 2), length);
    const size_t chunk = 1 + size_t{data[2 + length]} * 61;
    const std::string sigFile = signer.signature_file(manifest);
    const int device = run(sigFile, manifest, data + 3 + length, size - 3 - length, chunk, signer.publicDer);
    const int host = host_status(sigFile, data + 3 + length, size - 3 - length, signer.publicDer);
    if (host != device) {
        std::fprintf(stderr, "fwpack %d, the device %d\n", host, device);
        fuzz::fail("fwpack and the device give different statuses");
    }
    return 0;
}
