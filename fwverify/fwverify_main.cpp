// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwverify: checks a signed image that arrives on standard input, as a device's updater does,
// with the verifier library alone: the signature file, its signatures and the policy first (a
// refusal they decide comes before any byte of the image is read), then the image as it streams;
// items go to files only once they checked, and are kept only when the whole image is accepted.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "base/report.h"
#include "base/signature_limit.h"
#include "base/small_file.h"
#include "base/text.h"
#include "fwverify/fwverify.h"
#include "fwverify/fwverify_outputs.h"

#ifndef FWPACK_VERSION
// Used only when the build defines no version itself; --version prints it beside the crypto
// backend.
#define FWPACK_VERSION "unknown"
#endif

namespace {

// Lies outside the 20 to 30 range of refusals, so a caller can tell a bad command line or a failed
// output from a verdict on the image.
constexpr int kUsage = 255;
// 1 MiB, the limit passed for reading each key file.
constexpr size_t kKeyFileMax = size_t{1} << 20;
constexpr size_t kReadSize = size_t{64} << 10;  // what a pipe holds

const char kUsageText[] =
    "usage: fwverify --key PUBLIC_KEY [--key PUBLIC_KEY]... --sig SIGFILE [--compatible BOARD]\n"
    "                [--min-version N] [--threshold K] [--out-dir DIR | --item MAIN SUB OUT] [-q]\n"
    "                < IMAGE\n"
    "\n"
    "Checks the signed image on standard input against its signature file under the trusted keys\n"
    "and the policy, as it streams. With --out-dir, writes each item to DIR (which must exist) as\n"
    "fwpack -d names it; with --item, the one item to OUT (-: standard output). Nothing is written\n"
    "unless the whole image is accepted.\n"
    "\n"
    "  --key PUBLIC_KEY    a trusted key: PEM, DER SubjectPublicKeyInfo or 32 raw Ed25519 bytes\n"
    "  --sig SIGFILE       the image's signature file\n"
    "  --compatible BOARD  refuse an image not signed for this board\n"
    "  --min-version N     refuse an image whose signed version is below N\n"
    "  --threshold K       valid signatures by K distinct trusted keys are needed (default 1)\n"
    "  -q, --quiet         print only failures: no attributes, no closing line\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 accepted; 20-30 the kind of refusal (see fwverify(1)); 255 a usage error or an\n"
    "output that cannot be written.\n";

// The has flags tell an option that was given from one left out, which the values cannot: a floor
// of 0 or an empty path can also come from the command line.
struct Options {
    std::vector<std::string> keys;
    std::string sig, compatible, outDir, itemMain, itemSub, itemOut;
    bool hasSig = false, hasCompatible = false, hasFloor = false, hasOutDir = false, hasItem = false;
    uint64_t floor = 0;
    unsigned threshold = 1;
};

// Gives the usage status back so that a parsing branch can report and leave in one statement.
int usage_error(const std::string& what, const std::string& why) {
    report_failure("option", what, why + " (see fwverify --help)");
    return kUsage;
}

// An unsigned decimal of 64 bits: digits only, no sign.
bool parse_u64(const std::string& text, uint64_t* value) {
    // The largest value, 18446744073709551615, has 20 digits. Longer text is refused even when
    // only leading zeros make it long.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (const char c : text) {
        // The digit test comes first, so the subtraction below cannot go negative. For
        // 18446744073709551616 the first 19 digits times ten still fit, giving
        // 18446744073709551610, and adding the 6 overflows, so it is refused; ending in 5 it would
        // pass. The caller's value is written only after the last digit.
        if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
            return false;
        }
    }
    *value = v;
    return true;
}

// The command line into `o`; 0, -1 for --help or --version (printed), or the usage status.
int parse_options(int argc, char** argv, Options* o) {
    // Words are judged from left to right: --help or --version ends parsing at once and leaves
    // later words unchecked, but a bad word before it is reported first.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Whether n more words follow the current one. With argc 5 and i at 3, one value is there
        // but three are not.
        const auto value = [&](int n) { return i + n < argc; };
        if (word == "--help") {
            std::fputs(kUsageText, stdout);
            return -1;
        }
        if (word == "--version") {
            std::printf("fwverify %s (crypto: %s)\n", FWPACK_VERSION, fwverify_backend());
            return -1;
        }
        if (word == "-q" || word == "--quiet") {
            // Takes effect at once and for the whole process, so it is not kept in Options.
            set_quiet(true);
            continue;
        }
        if (word == "--item") {
            if (!value(3)) return usage_error(word, "needs MAIN SUB OUT");
            // Of the other options, a repeated --key adds a key, while for those with a single
            // value the last one given wins.
            if (o->hasItem) return usage_error(word, "given twice");
            o->hasItem = true;
            o->itemMain = argv[++i];
            o->itemSub = argv[++i];
            o->itemOut = argv[++i];
            continue;
        }
        // Checked before the value is asked for, so a misspelt last word is reported as unknown
        // and not as lacking a value.
        const bool known = word == "--key" || word == "--sig" || word == "--compatible" || word == "--min-version" ||
                           word == "--threshold" || word == "--out-dir";
        if (!known) return usage_error(word, "unknown");
        if (!value(1)) return usage_error(word, "needs a value");
        // The next word is taken whatever it looks like: in "--sig --key", the signature file is
        // named "--key".
        const std::string v = argv[++i];
        uint64_t n = 0;
        if (word == "--key") {
            o->keys.push_back(v);
        } else if (word == "--sig") {
            o->hasSig = true;
            o->sig = v;
        } else if (word == "--compatible") {
            if (v.empty() || v.size() > 255) return usage_error(word, "needs a board string of 1 to 255 bytes");
            o->hasCompatible = true;
            o->compatible = v;
        } else if (word == "--min-version") {
            if (!parse_u64(v, &n)) return usage_error(word, "needs an unsigned 64-bit decimal number");
            o->hasFloor = true;
            o->floor = n;
        } else if (word == "--threshold") {
            // The upper bound is also what lets the cast to unsigned below keep the number.
            if (!parse_u64(v, &n) || n == 0 || n > FWVERIFY_MAX_KEYS) {
                return usage_error(word, "needs a number from 1 to " + std::to_string(FWVERIFY_MAX_KEYS));
            }
            o->threshold = static_cast<unsigned>(n);
        } else {
            // What remains here is --out-dir. A word added to the list of known ones needs its own
            // branch above, or its value would become the output directory.
            o->hasOutDir = true;
            o->outDir = v;
        }
    }
    // Tested after the loop because the two may come in either order. A missing --key is not a
    // usage error: set_up() refuses it with a status of its own.
    if (o->hasOutDir && o->hasItem) return usage_error("--out-dir", "and --item cannot go together");
    if (!o->hasSig) return usage_error("--sig", "is needed (the image's signature file)");
    return 0;
}

// A library failure as our message; the exit status for it.
int refused(const fwverify_ctx* v, const std::string& subject, const std::string& path) {
    // Must be called while the verifier still holds the failure. Any status outside 20 to 30
    // becomes 255, even 0, so the result is never taken for success by callers that test for
    // nonzero.
    const int status = fwverify_status(v);
    if (status != FWVERIFY_SINK_FAILED) report_failure(subject, path, fwverify_reason(v));
    return status >= 20 && status <= 30 ? status : kUsage;
}

// The keys, the policy and the signature file into the verifier.
int set_up(fwverify_ctx* v, const Options& o, std::string* sigBytes) {
    if (o.keys.empty()) {
        report_failure("cannot verify image", "-", "no trusted key given: name at least one public key (--key)");
        return FWVERIFY_NO_KEY;
    }
    // The first key that cannot be read or used ends the run, even if the others would be enough
    // for the threshold.
    for (const std::string& key : o.keys) {
        std::string bytes, error;
        if (read_small_file(key, kKeyFileMax, &bytes, &error) != SmallRead::ok) {
            report_failure("cannot use key", key, error);
            return FWVERIFY_BAD_KEY;
        }
        if (fwverify_add_key(v, bytes.data(), bytes.size()) != 0) return refused(v, "cannot use key", key);
    }
    // A board or a floor is passed on only when given; the threshold always is, as its default of
    // 1 is a valid setting.
    if ((o.hasCompatible && fwverify_set_compatible(v, o.compatible.data(), o.compatible.size()) != 0) ||
        (o.hasFloor && fwverify_set_min_version(v, o.floor) != 0) || fwverify_set_threshold(v, o.threshold) != 0) {
        return refused(v, "option", "--compatible");
    }
    // No longer than the longest signature file of the image its head declares, fwpack's bound: a
    // head that declares none bounds it as one of an empty image (the library then says what is
    // wrong with it). Read into one buffer, which the library references.
    const auto bound = [](std::string_view head) {
        uint64_t imageSize = 0, entries = 0;
        if (fwverify_declared_image(head.data(), head.size(), &imageSize, &entries) != 0) imageSize = entries = 0;
        return signature_file_limit(imageSize, entries);
    };
    std::string error;
    switch (read_bounded_file(o.sig, FWVERIFY_HEAD_SIZE, bound, sigBytes, &error)) {
        // An absent signature file gets 22, one that cannot be read or is too long gets 23.
        case SmallRead::missing: report_failure("cannot read signature file", o.sig, error); return 22;
        case SmallRead::failed:
            // A prefix test on the reader's error text: if that wording changes, the explanation
            // is no longer added.
            if (error.rfind("longer than ", 0) == 0) error += kSignatureFileTooLong;
            report_failure("cannot read signature file", o.sig, error);
            return 23;
        case SmallRead::ok: break;
    }
    if (fwverify_load_signatures(v, sigBytes->data(), sigBytes->size()) != 0) {
        return refused(v, "signature file", o.sig);
    }
    return 0;
}

// The image from standard input into the verifier, then its end.
int stream_image(fwverify_ctx* v) {
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        // A pipe may give fewer bytes than asked for; each read is pushed as it comes, without
        // filling the buffer first.
        const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // Interrupted by a signal before any byte was taken, so the read is simply repeated.
            if (errno == EINTR) continue;
            fwverify_abort(v, FWVERIFY_IMAGE_UNREADABLE, std::strerror(errno));
            return refused(v, "cannot read image", "-");
        }
        // The first refusal stops the reading, and the rest of standard input stays unread.
        if (fwverify_push(v, buffer.data(), static_cast<size_t>(n)) != 0) return refused(v, "image", "-");
    }
    // Every push may succeed and the image still be refused here, so only this result means
    // acceptance.
    return fwverify_finish(v) == 0 ? 0 : refused(v, "image", "-");
}

void print_accepted(const fwverify_ctx* v, FILE* to) {
    for (size_t i = 0; i < fwverify_attribute_count(v); ++i) {
        const char *name = nullptr, *hex = nullptr;
        size_t nameSize = 0, hexSize = 0;
        fwverify_attribute(v, i, &name, &nameSize, &hex, &hexSize);
        std::string value;
        // Two hex digits make one byte: "6869" gives 0x68 and 0x69, "hi". Testing h + 1 keeps the
        // loop from running on an empty value and from reading past an odd last digit.
        for (size_t h = 0; h + 1 < hexSize; h += 2) {
            value.push_back(static_cast<char>(std::stoi(std::string(hex + h, 2), nullptr, 16)));
        }
        std::fprintf(to, "attr %s=%s\n", std::string(name, nameSize).c_str(), shown(value).c_str());
    }
    std::fprintf(to,
                 "the image verify ok! %llu bytes match the signed manifest; %u valid signature%s by trusted keys\n",
                 static_cast<unsigned long long>(fwverify_image_size(v)), fwverify_valid_signatures(v),
                 fwverify_valid_signatures(v) == 1 ? "" : "s");
}

int run(const Options& o) {
    fwverify_ctx v;
    if (fwverify_init(&v) != 0) return refused(&v, "cannot verify image", "-");
    // Releases the verifier on every return below; it is set up only once fwverify_init() has
    // succeeded.
    struct Release {
        fwverify_ctx* v;
        ~Release() { fwverify_release(v); }
    } release{&v};
    // Owned here and not in set_up(), because the library goes on referring to these bytes while
    // the image streams; they must not be changed or moved until then.
    std::string sigBytes;
    if (const int status = set_up(&v, o, &sigBytes)) return status;
    ItemOutputs outputs;
    if (o.hasOutDir && !outputs.open_dir(o.outDir)) return kUsage;
    if (o.hasItem) outputs.want_item(o.itemMain, o.itemSub, o.itemOut);
    // The size is given in bytes but held in 8-byte elements: 4096 bytes make 512. It is asked for
    // after the signature file is loaded, and the memory must last until the stream ends.
    std::vector<uint64_t> entries(fwverify_entry_memory(&v) / sizeof(uint64_t));
    const fwverify_sink sink = outputs.sink();
    if (fwverify_begin(&v, entries.data(), entries.size() * sizeof(uint64_t), &sink, &outputs) != 0) {
        return refused(&v, "signature file", o.sig);
    }
    // Comes after the signature file is accepted and before standard input is read, so an item
    // that cannot be had ends the run without consuming the image.
    if (!outputs.prepare(&v)) {
        fwverify_abort(&v, FWVERIFY_SINK_FAILED, "no such item");
        return kUsage;
    }
    // A failed output takes precedence over the verifier's status, so it ends in 255 and not as a
    // refusal of the image.
    if (const int status = stream_image(&v)) return outputs.failed() ? kUsage : status;
    // Reached only when fwverify_finish() accepted the image; every earlier return leaves the
    // outputs uncommitted. A failure here gives 255 although the image itself is good.
    if (!outputs.commit()) return kUsage;
    // The item itself may be on standard output.
    if (!quiet()) print_accepted(&v, o.hasItem && o.itemOut == "-" ? stderr : stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything can open an output, with the status for outputs that cannot be
    // written.
    output_cleanup_install(kUsage);
    Options o;
    const int parsed = parse_options(argc, argv, &o);
    // The -1 of --help and --version becomes exit status 0.
    if (parsed != 0) return parsed < 0 ? 0 : parsed;
    return run(o);
}
