// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signing commands: --sign, --sign-input, --attach-sig, --verify-sig and --keygen.
#include "fwpack/signing.h"
#include "base/small_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "image/image_file.h"
#include "image/signing_file.h"

namespace {

// Reports "SUBJECT PATH: REASON" and gives `status`.
int fail(int status, std::string_view subject, std::string_view path, std::string_view reason) {
    report_failure(subject, path, reason);
    return status;
}

// The image opened (its failure reported) and its manifest made, with the progress line.
bool image_manifest(const char* imagePath, const char* what, ImageFile* image, std::string* manifest) {
    if (Failure f = image->open(imagePath)) {
        report(f);
        return false;
    }
    WorkPool pool(WorkPool::default_threads());
    std::string error;
    progress_start(what, image->file_size());
    const bool made = make_manifest(image->fd(), pool, manifest, &error);
    progress_finish();
    if (!made) fail(kSigStatusImage, "cannot make the manifest of image", imagePath, error);
    return made;
}

// The signature file at `sigPath` as it will be written: the one there, when it is for this
// image, or a new one. 0 or the status of the failure (reported).
int existing_signatures(const std::string& sigPath, const std::string& manifest, SignatureFile* file) {
    file->manifest = manifest;
    file->signatures.clear();
    if (sigPath == "-") return 0;
    std::string bytes, error;
    switch (read_small_file(sigPath, kSignatureFileMax, &bytes, &error)) {
        case SmallRead::missing: return 0;
        case SmallRead::failed:
            return fail(kSigStatusBadFile, "cannot read signature file", sigPath, error + "; not changed");
        case SmallRead::ok: break;
    }
    if (!parse_signature_file(bytes, file, &error)) {
        return fail(kSigStatusBadFile, "signature file", sigPath, error + "; not changed");
    }
    if (file->manifest != manifest) {
        return fail(kSigStatusMismatch, "signature file", sigPath,
                    "it holds the signatures of another image, or of this one before it changed; not changed (remove "
                    "it to sign this image anew)");
    }
    return 0;
}

// Writes the signature file (to standard output for "-"), never over one of `inputs`.
int write_signatures(const std::string& sigPath, const SignatureFile& file,
                     std::initializer_list<const struct stat*> inputs) {
    const std::string text = format_signature_file(file);
    if (sigPath == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return flush_stdout() ? 0 : 255;
    }
    OutputFile out;
    if (output_names_special_file(sigPath))
        return fail(255, "cannot create signature file", sigPath, "not a regular file");
    if (!out.create(sigPath, LinkPolicy::follow)) {
        return fail(255, "cannot create signature file", sigPath, std::strerror(errno));
    }
    for (const struct stat* in : inputs) {
        if (in && out.replaces_file(*in)) {
            return fail(255, "cannot create signature file", sigPath, "the same file as one of the inputs");
        }
    }
    if (!out.write(text.data(), text.size()) || !out.commit()) {
        return fail(255, "cannot write signature file", sigPath, std::strerror(errno));
    }
    return 0;
}

// Adds `entry` to the signature file and writes it; the closing message names what was done.
int store_signature(const std::string& sigPath, SignatureFile* file, const SignatureEntry& entry,
                    std::initializer_list<const struct stat*> inputs) {
    const bool replaced = put_signature(file, entry);
    if (const int status = write_signatures(sigPath, *file, inputs)) return status;
    if (sigPath == "-") return 0;
    std::printf("%s the %s signature of key %s in %s (%zu signature%s)\n", replaced ? "replaced" : "added",
                algorithm_name(entry.algorithm), entry.keyId.c_str(), shown(sigPath).c_str(), file->signatures.size(),
                file->signatures.size() == 1 ? "" : "s");
    return flush_stdout() ? 0 : 255;
}

std::string default_sig_path(const char* imagePath, const char* sigPath) {
    return sigPath ? sigPath : std::string(imagePath) + ".sig";
}

// The status of a key file that can be stat'ed, for the check that no output replaces it.
bool stat_of(const std::string& name, struct stat* st) { return stat(name.c_str(), st) == 0; }

}  // namespace

int image_sign(const char* imagePath, const char* keyName, const char* sigPathGiven) {
    SigningKey key;
    std::string error;
    if (!load_key(keyName, true, &key, &error)) return fail(kSigStatusBadKey, "cannot use key", keyName, error);
    ImageFile image;
    struct stat keySt;
    std::string manifest;
    if (!image_manifest(imagePath, "signing", &image, &manifest)) return kSigStatusImage;
    const std::string sigPath = default_sig_path(imagePath, sigPathGiven);
    SignatureFile file;
    if (const int status = existing_signatures(sigPath, manifest, &file)) return status;
    SignatureEntry entry{key.algorithm, key.id, {}};
    if (!sign_message(key, manifest, &entry.signature, &error))
        return fail(kSigStatusBadKey, "cannot sign with key", keyName, error);
    // A signature that does not verify (a provider's fault, say) is never stored.
    if (!verify_message(key, manifest, entry.signature)) {
        return fail(kSigStatusInvalid, "cannot sign with key", keyName,
                    "the signature made does not verify; not stored");
    }
    const bool keyIsFile = stat_of(keyName, &keySt);
    return store_signature(sigPath, &file, entry, {&image.status(), keyIsFile ? &keySt : nullptr});
}

int image_sign_input(const char* imagePath) {
    ImageFile image;
    std::string manifest;
    if (!image_manifest(imagePath, "reading", &image, &manifest)) return kSigStatusImage;
    std::fwrite(manifest.data(), 1, manifest.size(), stdout);
    return flush_stdout() ? 0 : 255;
}

int image_attach_sig(const char* imagePath, const char* signaturePath, const char* keyName, const char* sigPathGiven) {
    SigningKey key;
    std::string error, signature;
    if (!load_key(keyName, false, &key, &error)) return fail(kSigStatusBadKey, "cannot use key", keyName, error);
    if (read_small_file(signaturePath, kSignatureMax, &signature, &error) != SmallRead::ok || signature.empty()) {
        return fail(255, "cannot read signature", signaturePath, error.empty() ? "empty" : error);
    }
    ImageFile image;
    struct stat keySt, signatureSt;
    std::string manifest;
    if (!image_manifest(imagePath, "reading", &image, &manifest)) return kSigStatusImage;
    if (!verify_message(key, manifest, signature)) {
        return fail(kSigStatusInvalid, "signature", signaturePath,
                    std::string("not a valid ") + algorithm_name(key.algorithm) +
                        " signature of the manifest of image " + shown_path(imagePath) + " by key " +
                        shown_path(keyName) + "; not attached");
    }
    const std::string sigPath = default_sig_path(imagePath, sigPathGiven);
    SignatureFile file;
    if (const int status = existing_signatures(sigPath, manifest, &file)) return status;
    const bool keyIsFile = stat_of(keyName, &keySt), signatureIsFile = stat_of(signaturePath, &signatureSt);
    return store_signature(sigPath, &file, SignatureEntry{key.algorithm, key.id, signature},
                           {&image.status(), keyIsFile ? &keySt : nullptr, signatureIsFile ? &signatureSt : nullptr});
}

int image_verify_sig(const char* imagePath, const SignatureCheck& check, bool json) {
    ImageFile image;
    const Failure opened = image.open(imagePath);
    SignatureReport report;
    if (opened) {
        report.sigPath = check.sigPath.empty() ? std::string(imagePath) + ".sig" : check.sigPath;
        report.status = kSigStatusImage;
        report.reason = failure_text(opened);
    } else {
        report = check_signatures(image.fd(), imagePath, check);
    }
    if (json) {
        std::printf("{\n");
        print_signature_report_json(report, 2);
        std::printf("}\n");
    } else {
        print_signature_report(report);
    }
    return flush_stdout() ? report.status : 255;
}

// ---------------------------------------------------------------------------------------------
// --keygen

namespace {

// Creates the output for a key file. The private key's file is readable by its owner only from its
// first moment, and an existing file is never replaced by a private key.
const char* key_file_subject(bool privateKey, bool writing) {
    if (writing) return privateKey ? "cannot write private key file" : "cannot write public key file";
    return privateKey ? "cannot create private key file" : "cannot create public key file";
}

bool create_key_file(OutputFile* out, const std::string& path, bool privateKey) {
    const char* subject = key_file_subject(privateKey, false);
    if (output_names_special_file(path)) {
        fail(255, subject, path, "not a regular file");
        return false;
    }
    if (!out->create(path, LinkPolicy::follow, privateKey ? OutputMode::owner_only : OutputMode::ordinary)) {
        fail(255, subject, path, std::strerror(errno));
        return false;
    }
    if (privateKey && out->replaces()) {
        out->discard();
        fail(255, subject, path, "it exists (a private key is never written over a file)");
        return false;
    }
    return true;
}

// The key's text into its file (pem) or the file put in place (null); false (reported) on a failure.
bool key_file_step(OutputFile* out, const std::string* pem, bool privateKey) {
    if (pem ? out->write(pem->data(), pem->size()) : out->commit()) return true;
    fail(255, key_file_subject(privateKey, true), out->path(), std::strerror(errno));
    return false;
}

}  // namespace

int image_keygen(const char* algorithmWord, const char* privatePath, const char* publicPath) {
    struct Choice {
        const char* word;
        SigAlgorithm algorithm;
    };
    static const Choice kChoices[] = {{"ed25519", SigAlgorithm::ed25519},
                                      {"ecdsa-p256", SigAlgorithm::ecdsa_p256},
                                      {"rsa-3072", SigAlgorithm::rsa_pss}};
    const Choice* choice = algorithmWord ? nullptr : &kChoices[0];
    for (const Choice& c : kChoices)
        if (algorithmWord && std::strcmp(algorithmWord, c.word) == 0) choice = &c;
    if (!choice) return fail(255, "key algorithm", algorithmWord, "unknown (ed25519, ecdsa-p256 or rsa-3072)");
    if (std::strcmp(privatePath, publicPath) == 0) {
        return fail(255, "cannot create public key file", publicPath, "the same name as the private key file");
    }
    SigningKey key;
    std::string privatePem, publicPem, error;
    if (!generate_key(choice->algorithm, &key, &privatePem, &publicPem, &error)) {
        return fail(255, "cannot make a key pair for private key file", privatePath, error);
    }
    OutputFile privateOut, publicOut;
    // Both are written before either is put in place.
    const bool written =
        create_key_file(&privateOut, privatePath, true) && create_key_file(&publicOut, publicPath, false) &&
        key_file_step(&privateOut, &privatePem, true) && key_file_step(&publicOut, &publicPem, false) &&
        key_file_step(&privateOut, nullptr, true) && key_file_step(&publicOut, nullptr, false);
    OPENSSL_cleanse(privatePem.data(), privatePem.size());
    if (!written) return 255;
    std::printf("made an %s key pair: private key %s (mode 0600), public key %s; key %s\n", choice->word,
                shown(privatePath).c_str(), shown(publicPath).c_str(), key.id.c_str());
    return flush_stdout() ? 0 : 255;
}
