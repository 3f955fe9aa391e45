// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signature check, fail-closed: the image must match the manifest in its signature file record
// for record, and at least one signature (with --all, every one) must be valid under a key the
// user trusts. Anything else -- no key, no file, a broken file, an unknown key, a bad signature, a
// changed byte -- is a failure of its own kind, reported with what failed.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "base/progress.h"
#include "base/report.h"
#include "base/small_file.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/work_pool.h"
#include "fwpack/signing.h"
#include "image/manifest.h"
#include "image/signing_file.h"

namespace {

SignatureReport failed(SignatureReport r, int status, std::string reason) {
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

// Each signature of the file against the trusted key it names.
void check_each_signature(const SignatureFile& file, const std::vector<SigningKey>& keys, SignatureReport* r) {
    for (size_t i = 0; i < file.signatures.size(); ++i) {
        const SignatureEntry& s = file.signatures[i];
        SignatureVerdict v;
        v.number = i + 1;
        v.algorithm = s.algorithm;
        v.keyId = s.keyId;
        const SigningKey* key = nullptr;
        for (const SigningKey& k : keys)
            if (k.id == s.keyId) key = &k;
        if (!key) {
            v.reason = "by a key not given";
        } else {
            v.keyName = key->name;
            if (key->algorithm != s.algorithm) {
                v.kind = SignatureVerdict::invalid;
                v.reason = std::string("the signature says ") + algorithm_name(s.algorithm) + ", the key " + key->name +
                           " is " + algorithm_name(key->algorithm);
            } else if (verify_message(*key, file.manifest, s.signature)) {
                v.kind = SignatureVerdict::valid;
            } else {
                v.kind = SignatureVerdict::invalid;
                v.reason = "not a valid signature of the manifest by the key " + key->name;
            }
        }
        r->signatures.push_back(std::move(v));
    }
}

// The status and reason of a check whose inputs could all be read.
void conclude(bool all, SignatureReport* r) {
    size_t valid = 0, invalid = 0, untrusted = 0, differ = 0;
    for (const SignatureVerdict& v : r->signatures) {
        valid += v.kind == SignatureVerdict::valid;
        invalid += v.kind == SignatureVerdict::invalid;
        untrusted += v.kind == SignatureVerdict::untrusted;
    }
    for (const ManifestCheck& c : r->records) differ += !c.ok;
    const std::string of = " of " + std::to_string(r->signatures.size());
    if (invalid) {
        r->status = kSigStatusInvalid;
        r->reason = std::to_string(invalid) + of + " signatures by trusted keys are not valid";
    } else if (r->signatures.empty()) {
        r->status = kSigStatusUntrusted;
        r->reason = failure_text("signature file", r->sigPath, "it holds no signature");
    } else if (!valid) {
        r->status = kSigStatusUntrusted;
        r->reason =
            "no signature is by a key given" + std::string(" (") + std::to_string(untrusted) + of + " by other keys)";
    } else if (all && untrusted) {
        r->status = kSigStatusUntrusted;
        r->reason =
            std::to_string(untrusted) + of + " signatures are by keys not given, and --all wants every one valid";
    } else if (differ) {
        r->status = kSigStatusMismatch;
        r->reason = "the image does not match its signed manifest: " + std::to_string(differ) + " of " +
                    std::to_string(r->records.size()) + " records differ";
    } else {
        r->reason = "the image matches its signed manifest and " + std::to_string(valid) + of + " signature" +
                    (r->signatures.size() == 1 ? " is" : "s are") + " valid";
    }
}

}  // namespace

SignatureReport check_signatures(int imageFd, const std::string& imagePath, const SignatureCheck& check) {
    SignatureReport r;
    r.sigPath = check.sigPath.empty() ? imagePath + ".sig" : check.sigPath;
    r.all = check.all;
    if (check.keys.empty()) return failed(r, kSigStatusNoKey, "no trusted key given: name at least one public key");
    std::vector<SigningKey> keys(check.keys.size());
    std::string error;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!load_key(check.keys[i], false, &keys[i], &error)) {
            return failed(r, kSigStatusBadKey, failure_text("cannot use key", check.keys[i], error));
        }
    }
    std::string bytes;
    SignatureFile file;
    switch (read_small_file(r.sigPath, kSignatureFileMax, &bytes, &error)) {
        case SmallRead::missing:
            return failed(r, kSigStatusNoFile, failure_text("cannot read signature file", r.sigPath, error));
        case SmallRead::failed:
            return failed(r, kSigStatusBadFile, failure_text("cannot read signature file", r.sigPath, error));
        case SmallRead::ok: break;
    }
    if (!parse_signature_file(bytes, &file, &error)) {
        return failed(r, kSigStatusBadFile, failure_text("signature file", r.sigPath, error));
    }
    std::string manifest;
    {
        WorkPool pool(WorkPool::default_threads());
        struct stat st;
        progress_start("verifying", fstat(imageFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
        const bool made = make_manifest(imageFd, pool, &manifest, &error);
        progress_finish();
        if (!made)
            return failed(r, kSigStatusImage, failure_text("cannot make the manifest of image", imagePath, error));
    }
    if (!compare_manifests(file.manifest, manifest, &r.records, &error)) {
        return failed(r, kSigStatusBadFile,
                      failure_text("signature file", r.sigPath, "its manifest is not one (" + error + ")"));
    }
    check_each_signature(file, keys, &r);
    conclude(check.all, &r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Reports.

namespace {

void print_record(const ManifestCheck& c) {
    if (c.ok) {
        if (c.kind == "image") {
            std::printf("ok   %s, stored checksum %s\n", c.what.c_str(), c.crc32.c_str());
        } else {
            std::printf("ok   %s sha256 %s\n", c.what.c_str(), c.sha256.c_str());
        }
        return;
    }
    report_text(text_printf("FAIL %s: %s\n", c.what.c_str(), c.reason.c_str()));
}

void print_signature(const SignatureVerdict& v, bool all) {
    const char* algorithm = algorithm_name(v.algorithm);
    if (v.kind == SignatureVerdict::valid) {
        std::printf("ok   signature %zu %s key %s (%s)\n", v.number, algorithm, v.keyId.c_str(),
                    shown(v.keyName).c_str());
    } else if (v.kind == SignatureVerdict::untrusted && !all) {
        std::printf("skip signature %zu %s key %s: %s\n", v.number, algorithm, v.keyId.c_str(), v.reason.c_str());
    } else {
        report_text(text_printf("FAIL signature %zu %s key %s: %s\n", v.number, algorithm, v.keyId.c_str(),
                                shown(v.reason).c_str()));
    }
}

const char* verdict_word(const SignatureVerdict& v) {
    switch (v.kind) {
        case SignatureVerdict::valid: return "valid";
        case SignatureVerdict::invalid: return "invalid";
        case SignatureVerdict::untrusted: return "untrusted";
    }
    return "?";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_text(s); }

void print_json_record(const ManifestCheck& c, const std::string& pad, bool last) {
    std::printf("%s  {\"record\": \"%s\"", pad.c_str(), c.kind.c_str());
    if (c.kind == "entry") {
        std::printf(", \"entry\": %" PRIu32 ", \"main_type\": %s, \"sub_type\": %s", c.entry,
                    json_text(c.mainType).c_str(), json_text(c.subType).c_str());
    }
    if (c.kind == "image") {
        std::printf(", \"size\": %" PRIu64 ", \"checksum\": %s", c.size, json_or_null(c.crc32).c_str());
    } else {
        std::printf(", \"offset\": %" PRIu64 ", \"size\": %" PRIu64 ", \"sha256\": %s", c.offset, c.size,
                    json_or_null(c.sha256).c_str());
    }
    std::printf(", \"verdict\": \"%s\", \"reason\": %s}%s\n", c.ok ? "ok" : "fail", json_or_null(c.reason).c_str(),
                last ? "" : ",");
}

}  // namespace

void print_signature_report(const SignatureReport& r) {
    for (const ManifestCheck& c : r.records) print_record(c);
    for (const SignatureVerdict& v : r.signatures) print_signature(v, r.all);
    if (r.status == 0) {
        std::printf("the signature verify ok! %s\n", r.reason.c_str());
    } else {
        report_text("the signature verify fail!! " + r.reason + "\n");
    }
}

void print_signature_report_json(const SignatureReport& r, int indent) {
    const std::string pad(static_cast<size_t>(indent), ' ');
    std::printf("%s\"signature_file\": %s,\n", pad.c_str(), json_text(r.sigPath).c_str());
    std::printf("%s\"manifest_records\": [%s", pad.c_str(), r.records.empty() ? "" : "\n");
    for (size_t i = 0; i < r.records.size(); ++i) print_json_record(r.records[i], pad, i + 1 == r.records.size());
    std::printf("%s],\n", r.records.empty() ? "" : pad.c_str());
    std::printf("%s\"signatures\": [%s", pad.c_str(), r.signatures.empty() ? "" : "\n");
    for (size_t i = 0; i < r.signatures.size(); ++i) {
        const SignatureVerdict& v = r.signatures[i];
        std::printf(
            "%s  {\"number\": %zu, \"algorithm\": \"%s\", \"key_sha256\": \"%s\", \"key\": %s, \"verdict\": \"%s\", "
            "\"reason\": %s}%s\n",
            pad.c_str(), v.number, algorithm_name(v.algorithm), v.keyId.c_str(), json_or_null(v.keyName).c_str(),
            verdict_word(v), json_or_null(v.reason).c_str(), i + 1 == r.signatures.size() ? "" : ",");
    }
    std::printf("%s],\n", r.signatures.empty() ? "" : pad.c_str());
    std::printf("%s\"status\": %d,\n%s\"result\": \"%s\",\n%s\"reason\": %s\n", pad.c_str(), r.status, pad.c_str(),
                r.status == 0 ? "ok" : "fail", pad.c_str(), r.status == 0 ? "null" : json_text(r.reason).c_str());
}
