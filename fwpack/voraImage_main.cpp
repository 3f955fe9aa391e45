// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's command line: checks the words, creates the decoder record and runs one command.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/output_file.h"
#include "base/progress.h"
#include "base/text.h"
#include "fwpack/delta.h"
#include "fwpack/sbom.h"
#include "fwpack/signing.h"
#include "image/voraImage.h"

static const char usage[] =
    "%s usage:\n\n"
    "  # pack files in directory to the archive\n"
    "  %s -r <config file> <src dir> <target file> \n"
    "  # unpack files in directory to the archive\n"
    "  %s -d <archive> [out dir] \n"
    "  # check the image    \n"
    "  %s -c <archive>  \n";

#ifndef FWPACK_VERSION
#define FWPACK_VERSION "unknown"
#endif

// The commands added after the usage text was fixed, for --help.
static const char usage_more[] =
    "  # list the items of the archive (--json: as one JSON document)\n"
    "  %s -l <archive> [--json]\n"
    "  # check the image and every digest record in it; with --key, its signatures too\n"
    "  %s -v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--json]\n"
    "  # extract one item, by its types or its entry id, checked first, to out (-: standard output)\n"
    "  %s -x <archive> <main type> <sub type> [out]\n"
    "  %s -x <archive> --id <n> [out]\n"
    "  # sign the image into its signature file (<archive>.sig unless named; - for standard output)\n"
    "  %s --sign <archive> <private key> [sigfile]\n"
    "  # print the bytes a signature signs: the manifest of the image\n"
    "  %s --sign-input <archive>\n"
    "  # check a signature of those bytes, made elsewhere, and add it to the signature file\n"
    "  %s --attach-sig <archive> <signature> <public key> [sigfile]\n"
    "  # check the image against its signature file under the trusted keys\n"
    "  %s --verify-sig <archive> <public key>... [--sig <sigfile>] [--all] [--json]\n"
    "  # make a delta of the new image against the base image, and the new image from it\n"
    "  %s --delta <base image> <new image> <delta> [--memory <MiB>]\n"
    "  %s --apply-delta <base image> <delta> <new image> [--memory <MiB>]\n"
    "  # make a key pair (ed25519 unless named)\n"
    "  %s --keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>\n"
    "  # print this help, or the version\n"
    "  %s --help\n"
    "  %s --version\n"
    "\n"
    "Exit status: 0 on success, non-zero on a failure (255 for most; 20 to 27 tell the signature\n"
    "failures apart, 40 to 43 the delta refusals). See fwpack(1).\n";

static void print_usage(const char* self) { std::fprintf(stderr, usage, self, self, self, self); }

static void print_help(const char* self) {
    std::printf(usage, self, self, self, self);
    std::printf(usage_more, self, self, self, self, self, self, self, self, self, self, self, self, self);
}

static int refuse_argument_count(int argc, const char* self) {
    std::printf("invalid arguments argc==%d\n", argc);
    std::fflush(stdout);
    print_usage(self);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The words of the commands we added (not -r, -d, -c): options may stand anywhere after the
// command word, "--" ends them, and an option that takes a value has it in the next word or after
// "=" ("--id 3", "--id=3").

struct OptionRule {
    const char* name;
    bool takesValue;
};

struct CommandWords {
    std::vector<const char*> operands;
    std::vector<std::pair<std::string, const char*>> options;  // in order; value null for a flag

    bool has(const char* name) const {
        for (const auto& o : options)
            if (o.first == name) return true;
        return false;
    }
    // The value of the last occurrence, or null.
    const char* value(const char* name) const {
        const char* v = nullptr;
        for (const auto& o : options)
            if (o.first == name) v = o.second;
        return v;
    }
};

// " (see PROGRAM --help)", after the reason of an option's message.
static std::string see_help(const char* self) { return " (see " + shown(self) + " --help)"; }

// Splits argv[2..] of `command` into operands and the options `allowed` names. An unknown option or
// a missing value is reported and gives false.
static bool split_words(int argc, char** argv, std::initializer_list<OptionRule> allowed, const char* self,
                        CommandWords* out) {
    const char* command = argv[1];
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const char* w = argv[i];
        if (optionsEnded || w[0] != '-' || w[1] == '\0') {
            out->operands.push_back(w);
            continue;
        }
        if (std::strcmp(w, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        const char* eq = std::strchr(w, '=');
        const std::string name = eq ? std::string(w, static_cast<size_t>(eq - w)) : std::string(w);
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : allowed)
            if (name == s.name) rule = &s;
        if (!rule || (eq && !rule->takesValue)) {
            report_failure("option", w, std::string("not an option of ") + command + see_help(self));
            return false;
        }
        const char* value = nullptr;
        if (rule->takesValue) {
            if (eq) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                report_failure("option", w, "needs a value" + see_help(self));
                return false;
            }
        }
        out->options.emplace_back(name, value);
    }
    return true;
}

// Whether the command has from minOperands to maxOperands operands; the usage form otherwise.
static bool operands_fit(const CommandWords& w, size_t minOperands, size_t maxOperands, const char* form,
                         const char* self) {
    if (w.operands.size() >= minOperands && w.operands.size() <= maxOperands) return true;
    std::fprintf(stderr, "usage: %s %s (see %s --help)\n", self, form, self);
    return false;
}

// One command of ours: its words split, and the count of operands checked.
static bool command_words(int argc, char** argv, std::initializer_list<OptionRule> allowed, size_t minOperands,
                          size_t maxOperands, const char* form, const char* self, CommandWords* out) {
    return split_words(argc, argv, allowed, self, out) && operands_fit(*out, minOperands, maxOperands, form, self);
}

static int command_list(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {{"--json", false}}, 1, 1, "-l <archive> [--json]", self, &w)) return -1;
    return image_list(w.operands[0], w.has("--json"));
}

// The trusted keys and the signature file of -v and --verify-sig.
static SignatureCheck signature_check(const CommandWords& w, std::vector<std::string> keys) {
    SignatureCheck check;
    for (const auto& o : w.options)
        if (o.first == "--key") keys.push_back(o.second);
    check.keys = std::move(keys);
    if (const char* sig = w.value("--sig")) check.sigPath = sig;
    check.all = w.has("--all");
    return check;
}

static int command_verify(int argc, char** argv, const char* self) {
    static const char form[] = "-v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--json]";
    CommandWords w;
    if (!command_words(argc, argv, {{"--json", false}, {"--key", true}, {"--sig", true}, {"--all", false}}, 1, 1, form,
                       self, &w)) {
        return -1;
    }
    if (!w.has("--key") && (w.has("--sig") || w.has("--all"))) {
        report_failure("option", w.has("--sig") ? "--sig" : "--all", "needs --key" + see_help(self));
        return -1;
    }
    if (!w.has("--key")) return image_verify_with(w.operands[0], w.has("--json"), nullptr);
    const SignatureCheck check = signature_check(w, {});
    return image_verify_with(w.operands[0], w.has("--json"), &check);
}

static int command_sign(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {}, 2, 3, "--sign <archive> <private key> [sigfile]", self, &w)) return -1;
    return image_sign(w.operands[0], w.operands[1], w.operands.size() > 2 ? w.operands[2] : nullptr);
}

static int command_sign_input(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {}, 1, 1, "--sign-input <archive>", self, &w)) return -1;
    return image_sign_input(w.operands[0]);
}

static int command_attach_sig(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {}, 3, 4, "--attach-sig <archive> <signature> <public key> [sigfile]", self, &w)) {
        return -1;
    }
    return image_attach_sig(w.operands[0], w.operands[1], w.operands[2],
                            w.operands.size() > 3 ? w.operands[3] : nullptr);
}

static int command_verify_sig(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {{"--json", false}, {"--sig", true}, {"--all", false}}, 1, SIZE_MAX,
                       "--verify-sig <archive> <public key>... [--sig <sigfile>] [--all] [--json]", self, &w)) {
        return -1;
    }
    const SignatureCheck check = signature_check(w, {w.operands.begin() + 1, w.operands.end()});
    return image_verify_sig(w.operands[0], check, w.has("--json"));
}

static int command_keygen(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {}, 2, 3, "--keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>", self,
                       &w)) {
        return -1;
    }
    const bool named = w.operands.size() == 3;
    return image_keygen(named ? w.operands[0] : nullptr, w.operands[named], w.operands[named + 1]);
}

// --memory MIB of the delta commands: the most memory a delta may ask for, in MiB (the default
// when not given); false when the text is not a number of MiB from 1.
static bool delta_memory(const CommandWords& w, const char* self, uint64_t* bytes) {
    *bytes = kDeltaMemoryDefault;
    const char* text = w.value("--memory");
    if (!text) return true;
    errno = 0;
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(text, &end, 10);
    if (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && mib >= 1 && mib <= (UINT64_MAX >> 20)) {
        *bytes = mib << 20;
        return true;
    }
    report_failure("memory", text, "not a number of MiB from 1 (see " + shown(self) + " --help)");
    return false;
}

static int command_delta(int argc, char** argv, const char* self) {
    CommandWords w;
    uint64_t memory = 0;
    if (!command_words(argc, argv, {{"--memory", true}}, 3, 3,
                       "--delta <base image> <new image> <delta> [--memory <MiB>]", self, &w) ||
        !delta_memory(w, self, &memory)) {
        return -1;
    }
    return image_delta(w.operands[0], w.operands[1], w.operands[2], memory);
}

static int command_apply_delta(int argc, char** argv, const char* self) {
    CommandWords w;
    uint64_t memory = 0;
    if (!command_words(argc, argv, {{"--memory", true}}, 3, 3,
                       "--apply-delta <base image> <delta> <new image> [--memory <MiB>]", self, &w) ||
        !delta_memory(w, self, &memory)) {
        return -1;
    }
    return image_apply_delta(w.operands[0], w.operands[1], w.operands[2], memory);
}

static int command_sbom(int argc, char** argv, const char* self) {
    CommandWords w;
    if (!command_words(argc, argv, {{"--format", true}}, 1, 2, "--sbom <archive> [--format cyclonedx|spdx] [out]", self,
                       &w)) {
        return -1;
    }
    const char* format = w.value("--format");
    if (format && std::strcmp(format, "cyclonedx") != 0 && std::strcmp(format, "spdx") != 0) {
        report_failure("format", format, "not cyclonedx or spdx" + see_help(self));
        return -1;
    }
    const SbomFormat chosen = format && std::strcmp(format, "spdx") == 0 ? SbomFormat::spdx : SbomFormat::cyclonedx;
    return image_sbom(w.operands[0], chosen, w.operands.size() > 1 ? w.operands[1] : nullptr, FWPACK_VERSION);
}

// A decimal entry id: digits only, within 32 bits.
static bool parse_entry_id(const char* text, uint32_t* id) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno != 0 || v > UINT32_MAX) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

static int command_extract(int argc, char** argv, const char* self) {
    static const char form[] = "-x <archive> <main type> <sub type> [out]  or  -x <archive> --id <n> [out]";
    CommandWords w;
    if (!split_words(argc, argv, {{"--id", true}}, self, &w)) return -1;
    const char* id = w.value("--id");
    const size_t chosenBy = id ? 1 : 3;  // operands before [out]: the archive, and the types
    if (!operands_fit(w, chosenBy, chosenBy + 1, form, self)) return -1;
    ItemChoice choice{};
    if (id) {
        choice.byId = true;
        if (!parse_entry_id(id, &choice.id)) {
            report_failure("entry id", id, "not a number from 0 (see " + shown(self) + " -l)");
            return -1;
        }
    } else {
        choice.mainType = w.operands[1];
        choice.subType = w.operands[2];
    }
    const char* out = w.operands.size() > chosenBy ? w.operands[chosenBy] : nullptr;
    return image_extract(w.operands[0], choice, out);
}

// The commands we added, by their word and the number of words; null for any other.
using CommandFn = int (*)(int argc, char** argv, const char* self);
static CommandFn added_command(const char* word, int argc) {
    static const std::pair<const char*, CommandFn> kCommands[] = {
        {"-l", command_list},
        {"-v", command_verify},
        {"--sign", command_sign},
        {"--sign-input", command_sign_input},
        {"--attach-sig", command_attach_sig},
        {"--verify-sig", command_verify_sig},
        {"--keygen", command_keygen},
        {"--delta", command_delta},
        {"--apply-delta", command_apply_delta},
        {"--sbom", command_sbom},
    };
    for (const auto& [name, fn] : kCommands)
        if (std::strcmp(word, name) == 0) return fn;
    // With fewer words -x stays what any unknown first word is: the usage text and status 0.
    if (std::strcmp(word, "-x") == 0 && argc >= 5) return command_extract;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

// -c: the check's outcome is the exit status (0 sound, 255 damaged or unreadable).
static int command_check(const char* archive) {
    const bool warned = access(archive, R_OK) != 0;
    if (warned) std::fprintf(stderr, "Err:%s is not found!\n", archive);
    const char* reason = nullptr;
    FILE* stream = vora_open_archive(archive, &reason);
    // (Once warned of, an archive that cannot be read is not reported twice.)
    if (!stream && !warned) report_failure("cannot open image", archive, reason);
    int rc = stream ? image_check(stream) : -1;
    if (rc == -1) {
        std::fflush(stdout);
        std::fprintf(stderr, "the image check fail!!\n");
    } else {
        std::printf("the image check ok!\n");
    }
    if (stream) image_close(stream);
    return rc == -1 ? -1 : 0;
}

// -d ARCHIVE [OUTDIR]
static int command_unpack(int argc, char** argv, const char* self) {
    // A directory followed by a stray word is refused rather than silently unpacking into the
    // current directory, where it could overwrite the user's own files.
    if (argc == 5) return refuse_argument_count(argc, self);
    const char* archive = argv[2];
    if (access(archive, R_OK) != 0) std::printf("Err:%s is not found! \n", archive);
    return image_unpack(archive, argc == 4 ? argv[3] : nullptr);
}

// -r CONFIG SRCDIR TARGET
static int command_pack(int argc, char** argv, const char* self) {
    if (argc != 5) return refuse_argument_count(argc, self);
    if (access(argv[2], R_OK) != 0) std::fprintf(stderr, "Err:%s is not found! \n", argv[2]);
    std::printf("image_pack cfg: %s\n", argv[2]);
    return image_pack(argv[2], argv[3], argv[4]);
}

// The command table of -d, -r and -c; any other word prints the usage text (status 255 for -?).
static int described_command(int argc, char** argv, const char* self) {
    const char* command = argv[1];
    if (std::strcmp(command, "-d") == 0) return command_unpack(argc, argv, self);
    if (std::strcmp(command, "-r") == 0) return command_pack(argc, argv, self);
    if (std::strcmp(command, "-c") == 0) return command_check(argv[2]);
    print_usage(self);
    return std::strcmp(command, "-?") == 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    const char* self = argv[0] ? argv[0] : "fwpack";
    // Two words, so these come before the argument count rule.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(self);
        return std::fflush(stdout) == 0 ? 0 : -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fwpack %s\n", FWPACK_VERSION);
        return std::fflush(stdout) == 0 ? 0 : -1;
    }
    output_cleanup_install(255);
    const CommandFn added = argc >= 2 ? added_command(argv[1], argc) : nullptr;
    if (!added && (argc < 3 || argc > 5)) return refuse_argument_count(argc, self);

    _ImageDecoder_if* decoder = VoraImage_Init();
    if (!decoder) return -1;
    const int result = added ? added(argc, argv, self) : described_command(argc, argv, self);
    image_cfg_free();
    VoraImage_Final(decoder);
    return result;
}
