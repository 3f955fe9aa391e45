// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signing commands: --sign, --sign-input, --attach-sig, --verify-sig and --keygen.
#include "fwpack/signing.h"
#include "base/small_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/unique_fd.h"
#include "base/work_pool.h"
#include "image/image_file.h"
#include "image/signing_file.h"

namespace {

// Reports "SUBJECT PATH: REASON" and gives `status`.
int fail(int status, std::string_view subject, std::string_view path, std::string_view reason) {
    report_failure(subject, path, reason);
    return status;
}

// The image opened (its failure reported), its manifest made with the progress line, the image
// checked as -v checks it when it is to be signed (a damaged image is never signed), and the
// attributes put into the manifest. 0 or the status of the failure (reported).
int signed_manifest(const char* imagePath, const char* what, bool signing, const Attributes& attributes,
                    ImageFile* image, std::string* manifest, std::string* plain) {
    if (Failure f = image->open(imagePath)) {
        report(f);
        return kSigStatusImage;
    }
    WorkPool pool(WorkPool::default_threads());
    std::string error;
    progress_start(what, image->file_size());
    const bool made = make_manifest(image->fd(), pool, plain, &error);
    progress_finish();
    if (!made) return fail(kSigStatusImage, "cannot make the manifest of image", imagePath, error);
    if (const int status = signing ? image_sound(*image, &error) : 0) {
        if (!error.empty()) report_failure("cannot sign image", imagePath, error + "; not signed");
        return status;
    }
    *manifest = manifest_with_attributes(*plain, attributes);
    return 0;
}

// The lock that serialises the writers of the signature files of one directory: flock on the
// directory itself. The signature file is replaced by a rename, so a lock on it would not hold
// the next writer back; the directory stays, and the kernel drops the lock when the process ends,
// however it ends.
class SignatureDirLock {
public:
    // The directory of the file `sigPath` names (through links), opened.
    explicit SignatureDirLock(const std::string& sigPath) : fd_(open(directory_of(sigPath).c_str(), kDirFlags)) {}
    // Waits for the lock; false with the reason when the directory cannot be opened or locked.
    bool wait(std::string* error) {
        int locked = -1;
        while (fd_ && (locked = flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) *error = std::strerror(errno);
        return locked == 0;
    }

private:
    static constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    static std::string directory_of(const std::string& sigPath) {
        std::string target = sigPath;
        if (char* real = realpath(sigPath.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        const size_t slash = target.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    }
    UniqueFd fd_;
};

// The signature file at `sigPath` as it will be written: the one there, when it signs this very
// manifest (the image's, with the same attributes), or a new one. Its bytes are compared, not
// shown: nothing of a file no key was checked for is printed. 0 or the status (reported).
int existing_signatures(const std::string& sigPath, int imageFd, const char* imagePath, const std::string& manifest,
                        const std::string& plain, SignatureFile* file) {
    file->manifest = manifest;
    file->signatures.clear();
    if (sigPath == "-") return 0;
    std::string reason;
    const int status = read_signature_file(imageFd, imagePath, sigPath, file, &reason);
    if (status == kSigStatusNoFile) {
        file->manifest = manifest;
        file->signatures.clear();
        return 0;
    }
    if (status) {
        report_text(reason + "; not changed\n");
        return status;
    }
    if (file->manifest == manifest) return 0;
    Attributes theirs;
    size_t recordsAt = 0;
    std::string error;
    if (split_attributes(file->manifest, &theirs, &recordsAt, &error) &&
        same_records(file->manifest, recordsAt, plain)) {
        return fail(kSigStatusMismatch, "signature file", sigPath,
                    "its signatures sign other attributes; not changed (sign with the same --attr values, or into "
                    "another file)");
    }
    return fail(kSigStatusMismatch, "signature file", sigPath,
                "it holds the signatures of another image, or of this one before it changed; not changed (remove "
                "it to sign this image anew)");
}

// Writes the signature file (to standard output for "-"), never over one of `inputs`, and never
// longer than a checker of the image will read.
int write_signatures(const std::string& sigPath, const SignatureFile& file, int imageFd,
                     std::initializer_list<const struct stat*> inputs) {
    const std::string text = format_signature_file(file);
    uint64_t limit = 0;
    std::string error;
    if (!signature_file_limit_of(imageFd, &limit, &error) || text.size() > limit) {
        return fail(kSigStatusBadFile, "cannot write signature file", sigPath,
                    error.empty() ? "longer than a signature file of this image may be" : error);
    }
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

// Adds `entry` to the signature file at `sigPath` and writes it, holding the directory's lock from
// the read of the file that is there to the rename of the new one; the closing message names what
// was done.
int store_signature(const std::string& sigPath, int imageFd, const char* imagePath, const std::string& manifest,
                    const std::string& plain, const SignatureEntry& entry,
                    std::initializer_list<const struct stat*> inputs) {
    SignatureDirLock lock(sigPath == "-" ? "." : sigPath);
    std::string error;
    if (sigPath != "-" && !lock.wait(&error)) {
        return fail(255, "cannot create signature file", sigPath, error);
    }
    SignatureFile file;
    if (const int status = existing_signatures(sigPath, imageFd, imagePath, manifest, plain, &file)) return status;
    const bool replaced = put_signature(&file, entry);
    if (file.signatures.size() > kSignaturesMax) {
        return fail(kSigStatusBadFile, "signature file", sigPath,
                    "it holds " + std::to_string(kSignaturesMax) + " signatures, the most one holds; not changed");
    }
    if (const int status = write_signatures(sigPath, file, imageFd, inputs)) return status;
    if (sigPath == "-") return 0;
    say(text_printf("%s the %s signature of key %s in %s (%zu signature%s)\n", replaced ? "replaced" : "added",
                    algorithm_name(entry.algorithm), entry.keyId.c_str(), shown(sigPath).c_str(),
                    file.signatures.size(), file.signatures.size() == 1 ? "" : "s"));
    return flush_stdout() ? 0 : 255;
}

std::string default_sig_path(const char* imagePath, const char* sigPath) {
    return sigPath ? sigPath : std::string(imagePath) + ".sig";
}

// The status of a key file that can be stat'ed, for the check that no output replaces it.
bool stat_of(const std::string& name, struct stat* st) { return stat(name.c_str(), st) == 0; }

}  // namespace

bool add_attribute_option(std::string_view text, Attributes* attributes, std::string* error) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        *error = "not NAME=VALUE";
        return false;
    }
    const std::string name(text.substr(0, eq)), value(text.substr(eq + 1));
    *error = attribute_fault(name, value);
    if (error->empty() && attributes->count(name)) *error = "the attribute " + name + " is given twice";
    if (error->empty() && attributes->size() == kAttributesMax) {
        *error = "more than " + std::to_string(kAttributesMax) + " attributes";
    }
    if (!error->empty()) return false;
    attributes->emplace(name, value);
    return true;
}

int image_sign(const char* imagePath, const char* keyName, const char* sigPathGiven, const Attributes& attributes) {
    SigningKey key;
    std::string error;
    if (!load_key(keyName, KeyUse::sign, &key, &error)) return fail(kSigStatusBadKey, "cannot use key", keyName, error);
    ImageFile image;
    struct stat keySt;
    std::string manifest, plain;
    if (const int status = signed_manifest(imagePath, "signing", true, attributes, &image, &manifest, &plain)) {
        return status;
    }
    SignatureEntry entry{key.algorithm, key.id, {}};
    if (!sign_message(key, manifest, &entry.signature, &error))
        return fail(kSigStatusBadKey, "cannot sign with key", keyName, error);
    // A signature that does not verify under the key's public half (a provider's fault, say) is
    // never stored.
    SigningKey half;
    if (!public_half(key, &half) || !verify_message(half, manifest, entry.signature)) {
        return fail(kSigStatusInvalid, "cannot sign with key", keyName,
                    "the signature made does not verify; not stored");
    }
    const bool keyIsFile = stat_of(keyName, &keySt);
    return store_signature(default_sig_path(imagePath, sigPathGiven), image.fd(), imagePath, manifest, plain, entry,
                           {&image.status(), keyIsFile ? &keySt : nullptr});
}

int image_sign_input(const char* imagePath, const Attributes& attributes) {
    ImageFile image;
    std::string manifest, plain;
    // Only the bytes: --attach-sig checks the image before a signature of them is stored.
    if (const int status = signed_manifest(imagePath, "reading", false, attributes, &image, &manifest, &plain)) {
        return status;
    }
    std::fwrite(manifest.data(), 1, manifest.size(), stdout);
    return flush_stdout() ? 0 : 255;
}

int image_attach_sig(const char* imagePath, const char* signaturePath, const char* keyName, const char* sigPathGiven,
                     const Attributes& attributes) {
    SigningKey key;
    std::string error, signature;
    if (!load_key(keyName, KeyUse::trust, &key, &error))
        return fail(kSigStatusBadKey, "cannot use key", keyName, error);
    if (read_small_file(signaturePath, kSignatureMax, &signature, &error) != SmallRead::ok || signature.empty()) {
        return fail(255, "cannot read signature", signaturePath, error.empty() ? "empty" : error);
    }
    ImageFile image;
    struct stat keySt, signatureSt;
    std::string manifest, plain;
    if (const int status = signed_manifest(imagePath, "reading", true, attributes, &image, &manifest, &plain)) {
        return status;
    }
    if (!verify_message(key, manifest, signature)) {
        return fail(kSigStatusInvalid, "signature", signaturePath,
                    std::string("not a valid ") + algorithm_name(key.algorithm) +
                        " signature of the manifest of image " + shown_path(imagePath) +
                        (attributes.empty() ? "" : " with the attributes given") + " by key " + shown_path(keyName) +
                        "; not attached");
    }
    const bool keyIsFile = stat_of(keyName, &keySt), signatureIsFile = stat_of(signaturePath, &signatureSt);
    return store_signature(default_sig_path(imagePath, sigPathGiven), image.fd(), imagePath, manifest, plain,
                           SignatureEntry{key.algorithm, key.id, signature},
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

// The subjects of a key file's messages.
const char* key_file_subject(bool privateKey, bool writing) {
    if (writing) return privateKey ? "cannot write private key file" : "cannot write public key file";
    return privateKey ? "cannot create private key file" : "cannot create public key file";
}

const char kKeyExists[] = "it exists (a private key is never written over a file)";

// Creates the output for a key file. The private key's file is readable by its owner only from its
// first moment, and is only ever a new name: it never replaces anything.
bool create_key_file(OutputFile* out, const std::string& path, bool privateKey) {
    const char* subject = key_file_subject(privateKey, false);
    if (output_names_special_file(path)) {
        fail(255, subject, path, errno ? std::strerror(errno) : "not a regular file");
        return false;
    }
    if (!out->create(path, LinkPolicy::follow, privateKey ? OutputMode::owner_only_new : OutputMode::ordinary)) {
        fail(255, subject, path, privateKey && errno == EEXIST ? kKeyExists : std::strerror(errno));
        return false;
    }
    if (out->replaces_special_file()) {
        out->discard();
        fail(255, subject, path, "not a regular file");
        return false;
    }
    return true;
}

bool write_key_file(OutputFile* out, const std::string& pem, bool privateKey) {
    if (out->write(pem.data(), pem.size())) return true;
    fail(255, key_file_subject(privateKey, true), out->path(), std::strerror(errno));
    return false;
}

// Puts both key files in place, the private key first: a run that finds its name taken puts
// nothing in place, and a failure once it has its name takes it back (by its identity, so that
// nothing another run made is removed), so that no private key stands without its public key.
int commit_keys(OutputFile* privateOut, OutputFile* publicOut) {
    OutputBatch batch;
    batch.add(*privateOut);
    batch.add(*publicOut);
    const std::vector<int> errors = batch.commit(true);
    if (errors[0] == EEXIST) return fail(255, key_file_subject(true, false), privateOut->path(), kKeyExists);
    if (errors[0] != 0) return fail(255, key_file_subject(true, true), privateOut->path(), std::strerror(errors[0]));
    if (errors[1] != 0) {
        std::string reason =
            std::string(std::strerror(errors[1])) + "; private key file " + shown_path(privateOut->path());
        reason += privateOut->withdraw() ? " removed" : std::string(" not removed (") + std::strerror(errno) + ")";
        return fail(255, key_file_subject(false, true), publicOut->path(), reason);
    }
    // Both stand, whole; only their names may not survive a power loss.
    if (!batch.sync_directories())
        return fail(255, key_file_subject(true, true), privateOut->path(), std::strerror(errno));
    return 0;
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
    const bool written = create_key_file(&privateOut, privatePath, true) &&
                         create_key_file(&publicOut, publicPath, false) &&
                         write_key_file(&privateOut, privatePem, true) && write_key_file(&publicOut, publicPem, false);
    OPENSSL_cleanse(privatePem.data(), privatePem.size());
    if (!written) return 255;
    if (const int status = commit_keys(&privateOut, &publicOut)) return status;
    say(text_printf("made an %s key pair: private key %s (mode 0600), public key %s; key %s\n", choice->word,
                    shown(privatePath).c_str(), shown(publicPath).c_str(), key.id.c_str()));
    return flush_stdout() ? 0 : 255;
}
