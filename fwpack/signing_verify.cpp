// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signature check, fail-closed: the image must match the manifest in its signature file record
// for record, and at least one signature (with --all, every one) must be valid under a key the
// user trusts. Anything else -- no key, no file, a broken file, an unknown key, a bad signature, a
// changed byte -- is a failure of its own kind, reported with what failed.
#include <sys/stat.h>

#include <algorithm>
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

const char* signature_failure_word(int status) {
    switch (status) {
        case kSigStatusNoKey: return "no_key";
        case kSigStatusBadKey: return "bad_key";
        case kSigStatusNoFile: return "no_signature_file";
        case kSigStatusBadFile: return "bad_signature_file";
        case kSigStatusImage: return "image";
        case kSigStatusInvalid: return "invalid";
        case kSigStatusUntrusted: return "untrusted";
        case kSigStatusMismatch: return "mismatch";
        case kSigStatusThreshold: return "threshold";
        case kSigStatusCompatible: return "compatible";
        case kSigStatusVersion: return "version";
        case 0: return nullptr;
    }
    return "failed";
}

int read_signature_file(int imageFd, const std::string& imagePath, const std::string& sigPath, SignatureFile* file,
                        std::string* reason) {
    uint64_t limit = 0;
    std::string error, bytes;
    if (!signature_file_limit_of(imageFd, &limit, &error)) {
        *reason = failure_text("cannot read image", imagePath, error);
        return kSigStatusImage;
    }
    switch (read_small_file(sigPath, limit, &bytes, &error)) {
        case SmallRead::missing:
            *reason = failure_text("cannot read signature file", sigPath, error);
            return kSigStatusNoFile;
        case SmallRead::failed:
            if (error.rfind("longer than ", 0) == 0) error += kSignatureFileTooLong;
            *reason = failure_text("cannot read signature file", sigPath, error);
            return kSigStatusBadFile;
        case SmallRead::ok: break;
    }
    if (!parse_signature_file(bytes, file, &error)) {
        *reason = failure_text("signature file", sigPath, error);
        return kSigStatusBadFile;
    }
    return 0;
}

namespace {

// The attributes as a JSON object, values as JSON strings.
std::string json_attributes(const Attributes& attributes) {
    std::string text = "{";
    for (const auto& [name, value] : attributes) {
        text += (text.size() > 1 ? ", " : "") + json_text(name) + ": " + json_text(value);
    }
    return text + "}";
}

// Differing records listed, at most; the others are counted.
constexpr size_t kDifferencesListed = 10;

SignatureReport failed(SignatureReport r, int status, std::string reason) {
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

// The trusted keys, each once: a key named twice, or once as PEM and once as DER, is one key.
int load_trusted(const std::vector<std::string>& names, std::vector<SigningKey>* keys, std::string* reason) {
    for (const std::string& name : names) {
        SigningKey key;
        std::string error;
        if (!load_key(name, KeyUse::trust, &key, &error)) {
            *reason = failure_text("cannot use key", name, error);
            return kSigStatusBadKey;
        }
        const auto same = [&](const SigningKey& k) { return k.id == key.id; };
        if (std::none_of(keys->begin(), keys->end(), same)) keys->push_back(std::move(key));
    }
    return 0;
}

// Each signature of the file against the trusted key it names, over the manifest's bytes as they
// stand in the file.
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

// Whether the signatures pass: none by a trusted key invalid, and valid ones by at least
// `threshold` trusted keys (with --all, every one valid). The status and reason when not.
bool signatures_pass(const SignatureCheck& check, SignatureReport* r) {
    size_t valid = 0, invalid = 0, untrusted = 0;
    for (const SignatureVerdict& v : r->signatures) {
        valid += v.kind == SignatureVerdict::valid;
        invalid += v.kind == SignatureVerdict::invalid;
        untrusted += v.kind == SignatureVerdict::untrusted;
    }
    const std::string of = " of " + std::to_string(r->signatures.size());
    if (invalid) {
        r->status = kSigStatusInvalid;
        r->reason = std::to_string(invalid) + of + " signatures by trusted keys are not valid";
    } else if (r->signatures.empty()) {
        r->status = kSigStatusUntrusted;
        r->reason = failure_text("signature file", r->sigPath, "it holds no signature");
    } else if (!valid) {
        r->status = kSigStatusUntrusted;
        r->reason = "no signature is by a key given (" + std::to_string(untrusted) + of + " by other keys)";
    } else if (check.all && untrusted) {
        r->status = kSigStatusUntrusted;
        r->reason =
            std::to_string(untrusted) + of + " signatures are by keys not given, and --all wants every one valid";
    } else if (valid < check.threshold) {
        r->status = kSigStatusThreshold;
        r->reason = "valid signatures by " + std::to_string(valid) + " trusted key" + (valid == 1 ? "" : "s") +
                    ", and --threshold wants " + std::to_string(check.threshold);
    }
    return r->status == 0;
}

// The signed manifest's form, then its attributes under the policy asked for (the signatures
// checked first: until then nothing of the manifest is read). Both come before any byte of the
// image's items is read. `recordsAt` is where the manifest's records begin.
bool attributes_pass(const SignatureFile& file, const SignatureCheck& check, SignatureReport* r, size_t* recordsAt) {
    std::string error;
    Attributes attributes;
    if (!split_attributes(file.manifest, &attributes, recordsAt, &error) ||
        !records_well_formed(file.manifest, *recordsAt, &error)) {
        r->status = kSigStatusBadFile;
        r->reason = failure_text("signature file", r->sigPath, "its manifest is not one (" + error + ")");
        return false;
    }
    r->attributes = std::move(attributes);
    const auto found = [&](const char* name) {
        const auto it = r->attributes.find(name);
        return it == r->attributes.end() ? nullptr : &it->second;
    };
    if (check.compatible) {
        const std::string* compatible = found(kAttributeCompatible);
        const std::string wanted = "\"" + shown(*check.compatible) + "\"";
        if (!compatible || *compatible != *check.compatible) {
            r->status = kSigStatusCompatible;
            r->reason = compatible ? "the signed compatible string is \"" + shown(*compatible) + "\", not " + wanted
                                   : "the signed manifest has no compatible string (--compatible " + wanted + ")";
            return false;
        }
    }
    if (check.minVersion && *check.minVersion > 0) {
        const std::string* text = found(kAttributeVersion);
        const std::optional<uint64_t> version = text ? decimal_number(*text) : std::nullopt;
        const std::string floor = std::to_string(*check.minVersion);
        if (!version || *version < *check.minVersion) {
            r->status = kSigStatusVersion;
            // (A version that is not a number makes the manifest malformed: it is not read this far.)
            r->reason = !version ? "the signed manifest has no version (--min-version " + floor + ")"
                                 : "the signed version " + *text + " is below --min-version " + floor;
            return false;
        }
    }
    return true;
}

// The records kept for the report: every one that matches, the first few that differ.
void keep_listed(std::vector<ManifestCheck> checks, SignatureReport* r) {
    size_t differ = 0;
    for (ManifestCheck& c : checks) {
        if (!c.ok && ++differ > kDifferencesListed) {
            ++r->recordsLeftOut;
            continue;
        }
        r->records.push_back(std::move(c));
    }
}

// The image's manifest, made now, against the signed one: byte for byte, the attribute lines left
// out; the differing records named when they differ.
void check_image(int imageFd, const std::string& imagePath, const SignatureFile& file, size_t recordsAt,
                 SignatureReport* r) {
    std::string manifest, error, layoutFault;
    ManifestFailure failure = ManifestFailure::unreadable;
    {
        WorkPool pool(WorkPool::default_threads());
        struct stat st;
        progress_start("verifying", fstat(imageFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
        const bool made = make_manifest(imageFd, pool, &manifest, &error, &failure, &layoutFault);
        progress_finish();
        if (!made) {
            const std::string cannot = failure_text("cannot make the manifest of image", imagePath, error);
            r->status = failure == ManifestFailure::unreadable ? kSigStatusImage : kSigStatusMismatch;
            r->reason = failure == ManifestFailure::unreadable
                            ? cannot
                            : "the image does not match its signed manifest (" + cannot + ")";
            return;
        }
    }
    const bool same = same_records(file.manifest, recordsAt, manifest);
    std::vector<ManifestCheck> checks;
    if (same ? !manifest_records(manifest, &checks, &error)
             : !compare_manifests(file.manifest, manifest, &checks, &error)) {
        r->status = kSigStatusBadFile;
        r->reason = failure_text("signature file", r->sigPath, "its manifest is not one (" + error + ")");
        return;
    }
    if (same) {
        for (ManifestCheck& c : checks) c.ok = true;
    }
    const size_t total = checks.size();
    const size_t differ =
        static_cast<size_t>(std::count_if(checks.begin(), checks.end(), [](auto& c) { return !c.ok; }));
    keep_listed(std::move(checks), r);
    const size_t valid = static_cast<size_t>(std::count_if(r->signatures.begin(), r->signatures.end(),
                                                           [](auto& v) { return v.kind == SignatureVerdict::valid; }));
    const std::string of = " of " + std::to_string(r->signatures.size());
    if (!same) {
        r->status = kSigStatusMismatch;
        r->reason = "the image does not match its signed manifest: " +
                    (differ ? std::to_string(differ) + " of " + std::to_string(total) + " records differ"
                            : std::string("its records stand in another order"));
    } else if (!layoutFault.empty()) {
        // A table the device verifier refuses as hostile is refused here as well, signed or not.
        r->status = kSigStatusMismatch;
        r->reason = "the signed manifest names a table no streaming check takes: " + layoutFault;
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
    std::vector<SigningKey> keys;
    std::string reason;
    if (const int status = load_trusted(check.keys, &keys, &reason)) return failed(r, status, reason);
    SignatureFile file;
    if (const int status = read_signature_file(imageFd, imagePath, r.sigPath, &file, &reason)) {
        return failed(r, status, reason);
    }
    check_each_signature(file, keys, &r);
    if (!signatures_pass(check, &r)) return r;
    r.signatureChecked = true;
    size_t recordsAt = 0;
    if (!attributes_pass(file, check, &r, &recordsAt)) return r;
    check_image(imageFd, imagePath, file, recordsAt, &r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// -l: the attributes of the signature file, checked or not.

ListedAttributes list_attributes(int imageFd, const char* imagePath, const char* sigPath,
                                 const std::vector<std::string>& keys) {
    ListedAttributes l;
    l.sigPath = sigPath ? sigPath : std::string(imagePath) + ".sig";
    SignatureFile file;
    std::string reason;
    const int status = read_signature_file(imageFd, imagePath, l.sigPath, &file, &reason);
    if (status == kSigStatusNoFile && !sigPath) return l;  // none beside the image: nothing to show
    l.present = true;
    if (status) {
        l.status = status;
        l.reason = reason;
        return l;
    }
    size_t recordsAt = 0;
    std::string error;
    if (!split_attributes(file.manifest, &l.attributes, &recordsAt, &error)) {
        l.status = kSigStatusBadFile;
        l.reason = failure_text("signature file", l.sigPath, "its manifest is not one (" + error + ")");
        return l;
    }
    l.read = true;
    if (keys.empty()) {
        l.reason = "no --key given";
        return l;
    }
    SignatureReport r;
    r.sigPath = l.sigPath;
    std::vector<SigningKey> trusted;
    if (const int failure = load_trusted(keys, &trusted, &l.reason)) {
        l.status = failure;
        return l;
    }
    check_each_signature(file, trusted, &r);
    if (!signatures_pass(SignatureCheck{}, &r)) {
        l.status = r.status;
        l.reason = r.reason;
        return l;
    }
    l.checked = true;
    for (const SignatureVerdict& v : r.signatures)
        if (v.kind == SignatureVerdict::valid && l.checkedBy.empty()) l.checkedBy = v.keyName;
    return l;
}

void print_listed_attributes(const ListedAttributes& l, bool json) {
    const std::string state = l.checked ? "checked: signed by " + shown_path(l.checkedBy) : "not checked: " + l.reason;
    if (!l.present) return;
    if (json) {
        std::printf(
            "  \"signature_file\": {\"path\": %s, \"attributes\": %s, \"checked\": %s, \"key\": %s, "
            "\"reason\": %s}",
            json_text(l.sigPath).c_str(), l.read ? json_attributes(l.attributes).c_str() : "null",
            l.checked ? "true" : "false", l.checked ? json_text(l.checkedBy).c_str() : "null",
            l.checked ? "null" : json_text(l.reason).c_str());
        return;
    }
    if (!l.read) {
        report_text(l.reason + "\n");
        return;
    }
    std::printf("signed attributes of %s%s (%s)%s\n", shown_path(l.sigPath).c_str(),
                l.attributes.empty() ? ": none" : "", state.c_str(), l.attributes.empty() ? "" : ":");
    for (const auto& [name, value] : l.attributes) std::printf("  %s=%s\n", name.c_str(), shown(value).c_str());
}

// ---------------------------------------------------------------------------------------------
// Reports.

namespace {

void print_record(const ManifestCheck& c) {
    if (c.ok) {
        if (c.kind == "image") {
            say(text_printf("ok   %s, stored checksum %s\n", c.what.c_str(), c.crc32.c_str()));
        } else {
            say(text_printf("ok   %s sha256 %s\n", c.what.c_str(), c.sha256.c_str()));
        }
        return;
    }
    report_text(text_printf("FAIL %s: %s\n", c.what.c_str(), c.reason.c_str()));
}

void print_signature(const SignatureVerdict& v, bool all) {
    const char* algorithm = algorithm_name(v.algorithm);
    if (v.kind == SignatureVerdict::valid) {
        say(text_printf("ok   signature %zu %s key %s (%s)\n", v.number, algorithm, v.keyId.c_str(),
                        shown(v.keyName).c_str()));
    } else if (v.kind == SignatureVerdict::untrusted && !all) {
        say(text_printf("skip signature %zu %s key %s: %s\n", v.number, algorithm, v.keyId.c_str(), v.reason.c_str()));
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
    if (r.recordsLeftOut) {
        report_text(text_printf("FAIL %zu more records differ (not listed)\n", r.recordsLeftOut));
    }
    for (const SignatureVerdict& v : r.signatures) print_signature(v, r.all);
    // The attributes are shown once a signature vouches for them, escaped.
    for (const auto& [name, value] : r.attributes) {
        say(text_printf("ok   attribute %s=%s\n", name.c_str(), shown(value).c_str()));
    }
    if (r.status == 0) {
        say(text_printf("the signature verify ok! %s\n", r.reason.c_str()));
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
    std::printf("%s\"records_not_listed\": %zu,\n", pad.c_str(), r.recordsLeftOut);
    std::printf("%s\"attributes\": %s,\n", pad.c_str(),
                r.signatureChecked ? json_attributes(r.attributes).c_str() : "null");
    const char* word = signature_failure_word(r.status);
    std::printf("%s\"status\": %d,\n%s\"result\": \"%s\",\n%s\"failure\": %s,\n%s\"reason\": %s\n", pad.c_str(),
                r.status, pad.c_str(), r.status == 0 ? "ok" : "fail", pad.c_str(),
                word ? std::string(1, '"').append(word).append(1, '"').c_str() : "null", pad.c_str(),
                r.status == 0 ? "null" : json_text(r.reason).c_str());
}
