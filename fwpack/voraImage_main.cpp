// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's command line: one table of the commands, from which the help, the usage texts and the
// dispatch all come. fwpack_main (which the program's main calls) checks the words, creates the
// decoder record and runs one command.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fixed_texts.h"
#include "base/output_file.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "fwpack/commands.h"
#include "fwpack/delta.h"
#include "fwpack/fwpack.h"
#include "fwpack/sbom.h"
#include "fwpack/signing.h"
#include "image/voraImage.h"

#ifndef FWPACK_VERSION
#define FWPACK_VERSION "unknown"
#endif

namespace {

struct OptionRule {
    const char* name;
    bool takesValue;
};

// -q / --quiet: only failures and warnings are printed (base/report.h). It may come before the
// command word, for every command, and among the options of the commands that take options.
bool is_quiet_word(const char* w) { return std::strcmp(w, "-q") == 0 || std::strcmp(w, "--quiet") == 0; }

// The words after the command word, for the commands that take options: options may stand
// anywhere after the command word, "--" ends them, and an option that takes a value has it in the
// next word or after "=" ("--id 3", "--id=3").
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

struct Command;

// One run of a command: the command line, the program's invocation name, the command's row and,
// for the commands whose words are split, their operands and options.
struct Invocation {
    int argc;
    char** argv;
    const char* self;
    const Command& command;
    CommandWords words;
};

// How the words after the command word are checked before the command's handler runs.
enum class Words {
    // As they stand, three to five words in all with the program name, or the argument count
    // message; the handler applies its own rule within that (-r, -d, -c, -?).
    kCounted,
    // Split into operands and options, the operands counted against the row's range.
    kSplit,
    // No other word (--help, --version); with more words the first one is no command.
    kAlone,
};

// A row of the command table.
struct Command {
    const char* word;             // the first argument, compared whole and case-sensitively
    const char* alias = nullptr;  // another word for it, or null
    Words words;
    size_t minOperands = 0, maxOperands = 0;   // kSplit: how many operands
    std::span<const OptionRule> options = {};  // kSplit: the options it takes
    // The help: a comment line (null: listed under the row before) and the forms the command is
    // written in, without the program name (null: not listed).
    const char* summary = nullptr;
    const char* forms[2] = {nullptr, nullptr};
    int (*run)(const Invocation&) = nullptr;
};

extern const Command kCommands[];
extern const size_t kCommandCount;

// ---------------------------------------------------------------------------------------------
// Help and usage texts, from the table.

// The lines of one row: its comment, then each of its forms after the program name.
void append_help_lines(std::string* text, const Command& c, const char* self) {
    if (c.summary) *text += std::string("  # ") + c.summary + "\n";
    for (const char* form : c.forms)
        if (form) *text += std::string("  ") + self + " " + form + "\n";
}

// The usage text: the invocation name, then the lines of every command. Its first lines, those of
// -r, -d and -c, are a fixed text that scripts match, spaces included.
std::string usage_text(const char* self) {
    std::string text = std::string(self) + " usage:\n\n";
    for (size_t i = 0; i < kCommandCount; ++i) append_help_lines(&text, kCommands[i], self);
    return text;
}

void print_usage(const char* self) { report_text(usage_text(self)); }

int refuse_argument_count(int argc, const char* self) {
    std::printf("invalid arguments argc==%d\n", argc);
    std::fflush(stdout);
    print_usage(self);
    return -1;
}

// " (see PROGRAM --help)", after the reason of an option's message.
std::string see_help(const char* self) { return " (see " + shown(self) + " --help)"; }

// A form as one line: the help breaks the longest over two.
std::string one_line(std::string_view form) {
    std::string line;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] != '\n') {
            line += form[i];
            continue;
        }
        line += ' ';
        while (i + 1 < form.size() && form[i + 1] == ' ') ++i;
    }
    return line;
}

// "usage: PROGRAM FORMS (see PROGRAM --help)", the forms of the command on one line.
int refuse_operands(const Invocation& in) {
    std::string forms;
    for (const char* form : in.command.forms)
        if (form) forms += (forms.empty() ? "" : "  or  ") + one_line(form);
    report_text(text_printf("usage: %s %s (see %s --help)\n", in.self, forms.c_str(), in.self));
    return -1;
}

// Splits argv[2..] into operands and the options the command takes. An unknown option or a
// missing value is reported and gives false.
bool split_words(Invocation* in) {
    const char* command = in->argv[1];
    bool optionsEnded = false;
    for (int i = 2; i < in->argc; ++i) {
        const char* w = in->argv[i];
        if (optionsEnded || w[0] != '-' || w[1] == '\0') {
            in->words.operands.push_back(w);
            continue;
        }
        if (std::strcmp(w, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        if (is_quiet_word(w)) {
            set_quiet(true);
            continue;
        }
        const char* eq = std::strchr(w, '=');
        const std::string name = eq ? std::string(w, static_cast<size_t>(eq - w)) : std::string(w);
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : in->command.options)
            if (name == s.name) rule = &s;
        if (!rule || (eq && !rule->takesValue)) {
            report_failure("option", w, std::string("not an option of ") + command + see_help(in->self));
            return false;
        }
        const char* value = nullptr;
        if (rule->takesValue) {
            if (eq) {
                value = eq + 1;
            } else if (i + 1 < in->argc) {
                value = in->argv[++i];
            } else {
                report_failure("option", w, "needs a value" + see_help(in->self));
                return false;
            }
        }
        in->words.options.emplace_back(name, value);
    }
    return true;
}

bool operands_fit(const Invocation& in, size_t minOperands, size_t maxOperands) {
    const size_t n = in.words.operands.size();
    return n >= minOperands && n <= maxOperands;
}

// ---------------------------------------------------------------------------------------------
// The handlers.

int command_help(const Invocation& in) {
    std::string text = usage_text(in.self);
    text +=
        "\n"
        "Exit status: 0 on success, non-zero on a failure (255 for most; 20 to 31 tell the signature\n"
        "failures apart, 40 to 43 the delta refusals). See fwpack(1).\n"
        "\n"
        "-q, --quiet: print only failures and warnings (what a command is asked to print, such as a\n"
        "listing or a document, is still printed); before the command word (the only place -r, -d and\n"
        "-c take it: fwpack -q -r ...), or among the options of the other commands.\n";
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : -1;
}

int command_version(const Invocation&) {
    std::printf("fwpack %s\n", FWPACK_VERSION);
    return std::fflush(stdout) == 0 ? 0 : -1;
}

int command_question(const Invocation& in) {
    print_usage(in.self);
    return -1;
}

// -r CONFIG SRCDIR TARGET
int command_pack(const Invocation& in) {
    if (in.argc != 5) return refuse_argument_count(in.argc, in.self);
    const char* config = in.argv[2];
    if (access(config, R_OK) != 0) report(fixed_failure(text_printf(kNotFound, config)));
    say(text_printf("image_pack cfg: %s\n", config));
    return image_pack(config, in.argv[3], in.argv[4]);
}

// -d ARCHIVE [OUTDIR]
int command_unpack(const Invocation& in) {
    // A directory followed by a stray word is refused rather than silently unpacking into the
    // current directory, where it could overwrite the user's own files.
    if (in.argc == 5) return refuse_argument_count(in.argc, in.self);
    const char* archive = in.argv[2];
    if (access(archive, R_OK) != 0) report(fixed_failure(text_printf(kNotFound, archive), true));
    return image_unpack(archive, in.argc == 4 ? in.argv[3] : nullptr);
}

// -c ARCHIVE (further words are ignored): the check's outcome is the exit status (0 sound, 255
// damaged or unreadable).
int command_check(const Invocation& in) { return image_check_archive(in.argv[2]); }

int command_list(const Invocation& in) {
    const CommandWords& w = in.words;
    std::vector<std::string> keys;
    for (const auto& o : w.options)
        if (o.first == "--key") keys.push_back(o.second);
    return image_list_with(w.operands[0], w.has("--json"), w.value("--sig"), keys);
}

// The trusted keys, the signature file and the policy of -v and --verify-sig; false (reported) for
// a policy value that will not do.
bool signature_check(const CommandWords& w, std::vector<std::string> keys, SignatureCheck* check) {
    for (const auto& o : w.options)
        if (o.first == "--key") keys.push_back(o.second);
    check->keys = std::move(keys);
    if (const char* sig = w.value("--sig")) check->sigPath = sig;
    check->all = w.has("--all");
    const char* compatible = w.value("--compatible");
    const char* minVersion = w.value("--min-version");
    const char* threshold = w.value("--threshold");
    const std::optional<uint64_t> floor = minVersion ? decimal_number(minVersion) : std::nullopt;
    const uint64_t count = threshold ? decimal_number(threshold).value_or(0) : 1;
    if (compatible && !*compatible) {
        report_failure("option", "--compatible", "needs a board string, not an empty one");
    } else if (minVersion && !floor) {
        report_failure("option --min-version", minVersion, "not a decimal number from 0 to 18446744073709551615");
    } else if (count == 0) {
        report_failure("option --threshold", threshold, "not a number of keys from 1");
    } else {
        if (compatible) check->compatible = compatible;
        check->minVersion = floor;
        check->threshold = static_cast<size_t>(count);
        return true;
    }
    return false;
}

// The --attr options of a signing command; false (reported) for one that will not do.
bool attributes_of(const CommandWords& w, Attributes* attributes) {
    for (const auto& o : w.options) {
        std::string error;
        if (o.first == "--attr" && !add_attribute_option(o.second, attributes, &error)) {
            report_failure("option --attr", o.second, error);
            return false;
        }
    }
    return true;
}

int command_verify(const Invocation& in) {
    const CommandWords& w = in.words;
    for (const char* option : {"--sig", "--all", "--compatible", "--min-version", "--threshold"}) {
        if (!w.has("--key") && w.has(option)) {
            report_failure("option", option, "needs --key" + see_help(in.self));
            return -1;
        }
    }
    if (!w.has("--key")) return image_verify_with(w.operands[0], w.has("--json"), nullptr);
    SignatureCheck check;
    if (!signature_check(w, {}, &check)) return -1;
    return image_verify_with(w.operands[0], w.has("--json"), &check);
}

// --memory MIB of the delta commands: the most memory a delta may ask for, in MiB (the default
// when not given); false when the text is not a number of MiB from 1.
bool delta_memory(const Invocation& in, uint64_t* bytes) {
    *bytes = kDeltaMemoryDefault;
    const char* text = in.words.value("--memory");
    if (!text) return true;
    errno = 0;
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(text, &end, 10);
    if (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && mib >= 1 && mib <= (UINT64_MAX >> 20)) {
        *bytes = mib << 20;
        return true;
    }
    report_failure("memory", text, "not a number of MiB from 1 (see " + shown(in.self) + " --help)");
    return false;
}

int command_delta(const Invocation& in) {
    uint64_t memory = 0;
    if (!delta_memory(in, &memory)) return -1;
    const auto& o = in.words.operands;
    return image_delta(o[0], o[1], o[2], memory);
}

int command_apply_delta(const Invocation& in) {
    uint64_t memory = 0;
    if (!delta_memory(in, &memory)) return -1;
    const auto& o = in.words.operands;
    return image_apply_delta(o[0], o[1], o[2], memory);
}

int command_sbom(const Invocation& in) {
    const CommandWords& w = in.words;
    const char* format = w.value("--format");
    if (format && std::strcmp(format, "cyclonedx") != 0 && std::strcmp(format, "spdx") != 0) {
        report_failure("format", format, "not cyclonedx or spdx" + see_help(in.self));
        return -1;
    }
    if (w.has("--sig") && !w.has("--key")) {
        report_failure("option", "--sig", "needs --key" + see_help(in.self));
        return -1;
    }
    const SbomFormat chosen = format && std::strcmp(format, "spdx") == 0 ? SbomFormat::spdx : SbomFormat::cyclonedx;
    const auto& o = w.operands;
    SignatureCheck check;
    if (w.has("--key") && !signature_check(w, {}, &check)) return -1;
    return image_sbom(o[0], chosen, o.size() > 1 ? o[1] : nullptr, FWPACK_VERSION, w.has("--key") ? &check : nullptr);
}

// A decimal entry id: digits only, within 32 bits.
bool parse_entry_id(const char* text, uint32_t* id) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno != 0 || v > UINT32_MAX) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

// -x ARCHIVE MAIN SUB [OUT] or -x ARCHIVE --id N [OUT]
int command_extract(const Invocation& in) {
    const CommandWords& w = in.words;
    const char* id = w.value("--id");
    const size_t chosenBy = id ? 1 : 3;  // operands before [out]: the archive, and the types
    if (!operands_fit(in, chosenBy, chosenBy + 1)) return refuse_operands(in);
    ItemChoice choice{};
    if (id) {
        choice.byId = true;
        if (!parse_entry_id(id, &choice.id)) {
            report_failure("entry id", id, "not a number from 0 (see " + shown(in.self) + " -l)");
            return -1;
        }
    } else {
        choice.mainType = w.operands[1];
        choice.subType = w.operands[2];
    }
    const char* out = w.operands.size() > chosenBy ? w.operands[chosenBy] : nullptr;
    return image_extract(w.operands[0], choice, out);
}

int command_sign(const Invocation& in) {
    const auto& o = in.words.operands;
    Attributes attributes;
    if (!attributes_of(in.words, &attributes)) return -1;
    return image_sign(o[0], o[1], o.size() > 2 ? o[2] : nullptr, attributes);
}

int command_sign_input(const Invocation& in) {
    Attributes attributes;
    if (!attributes_of(in.words, &attributes)) return -1;
    return image_sign_input(in.words.operands[0], attributes);
}

int command_attach_sig(const Invocation& in) {
    const auto& o = in.words.operands;
    Attributes attributes;
    if (!attributes_of(in.words, &attributes)) return -1;
    return image_attach_sig(o[0], o[1], o[2], o.size() > 3 ? o[3] : nullptr, attributes);
}

int command_verify_sig(const Invocation& in) {
    const auto& o = in.words.operands;
    SignatureCheck check;
    if (!signature_check(in.words, {o.begin() + 1, o.end()}, &check)) return -1;
    return image_verify_sig(o[0], check, in.words.has("--json"));
}

int command_keygen(const Invocation& in) {
    const auto& o = in.words.operands;
    const bool named = o.size() == 3;
    return image_keygen(named ? o[0] : nullptr, o[named], o[named + 1]);
}

// ---------------------------------------------------------------------------------------------
// The table, in the order of the help.

constexpr OptionRule kListOptions[] = {{"--json", false}, {"--sig", true}, {"--key", true}};
constexpr OptionRule kVerifyOptions[] = {{"--json", false},    {"--key", true},        {"--sig", true},
                                         {"--all", false},     {"--compatible", true}, {"--min-version", true},
                                         {"--threshold", true}};
constexpr OptionRule kExtractOptions[] = {{"--id", true}};
constexpr OptionRule kVerifySigOptions[] = {{"--json", false},      {"--sig", true},         {"--all", false},
                                            {"--compatible", true}, {"--min-version", true}, {"--threshold", true}};
constexpr OptionRule kSignOptions[] = {{"--attr", true}};
constexpr OptionRule kDeltaOptions[] = {{"--memory", true}};
constexpr OptionRule kSbomOptions[] = {{"--format", true}, {"--sig", true}, {"--key", true}};

// clang-format off
const Command kCommands[] = {
    {.word = "-r", .words = Words::kCounted,
     .summary = "pack files in directory to the archive",
     .forms = {"-r <config file> <src dir> <target file> "}, .run = command_pack},
    {.word = "-d", .words = Words::kCounted,
     .summary = "unpack files in directory to the archive",
     .forms = {"-d <archive> [out dir] "}, .run = command_unpack},
    {.word = "-c", .words = Words::kCounted,
     .summary = "check the image    ",
     .forms = {"-c <archive>  "}, .run = command_check},
    {.word = "-?", .words = Words::kCounted, .run = command_question},
    {.word = "-l", .words = Words::kSplit, .minOperands = 1, .maxOperands = 1, .options = kListOptions,
     .summary = "list the items of the archive (--json: as one JSON document)",
     .forms = {"-l <archive> [--sig <sigfile>] [--key <public key>]... [--json]"}, .run = command_list},
    {.word = "-v", .words = Words::kSplit, .minOperands = 1, .maxOperands = 1, .options = kVerifyOptions,
     .summary = "check the image and every digest record in it; with --key, its signatures too",
     .forms = {"-v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--compatible <board>]\n"
               "       [--min-version <n>] [--threshold <k>] [--json]"}, .run = command_verify},
    // The operands of -x are counted again by its handler: one fewer with --id.
    {.word = "-x", .words = Words::kSplit, .minOperands = 1, .maxOperands = 4, .options = kExtractOptions,
     .summary = "extract one item, by its types or its entry id, checked first, to out (-: standard output)",
     .forms = {"-x <archive> <main type> <sub type> [out]", "-x <archive> --id <n> [out]"}, .run = command_extract},
    {.word = "--sign", .words = Words::kSplit, .minOperands = 2, .maxOperands = 3, .options = kSignOptions,
     .summary = "sign the image into its signature file (<archive>.sig unless named; - for standard output)",
     .forms = {"--sign <archive> <private key> [sigfile] [--attr <name>=<value>]..."}, .run = command_sign},
    {.word = "--sign-input", .words = Words::kSplit, .minOperands = 1, .maxOperands = 1, .options = kSignOptions,
     .summary = "print the bytes a signature signs: the manifest of the image",
     .forms = {"--sign-input <archive> [--attr <name>=<value>]..."}, .run = command_sign_input},
    {.word = "--attach-sig", .words = Words::kSplit, .minOperands = 3, .maxOperands = 4, .options = kSignOptions,
     .summary = "check a signature of those bytes, made elsewhere, and add it to the signature file",
     .forms = {"--attach-sig <archive> <signature> <public key> [sigfile] [--attr <name>=<value>]..."}, .run = command_attach_sig},
    {.word = "--verify-sig", .words = Words::kSplit, .minOperands = 1, .maxOperands = SIZE_MAX,
     .options = kVerifySigOptions,
     .summary = "check the image against its signature file under the trusted keys",
     .forms = {"--verify-sig <archive> <public key>... [--sig <sigfile>] [--all] [--compatible <board>]\n"
               "       [--min-version <n>] [--threshold <k>] [--json]"},
     .run = command_verify_sig},
    {.word = "--delta", .words = Words::kSplit, .minOperands = 3, .maxOperands = 3, .options = kDeltaOptions,
     .summary = "make a delta of the new image against the base image, and the new image from it",
     .forms = {"--delta <base image> <new image> <delta> [--memory <MiB>]"}, .run = command_delta},
    {.word = "--apply-delta", .words = Words::kSplit, .minOperands = 3, .maxOperands = 3, .options = kDeltaOptions,
     .forms = {"--apply-delta <base image> <delta> <new image> [--memory <MiB>]"}, .run = command_apply_delta},
    {.word = "--sbom", .words = Words::kSplit, .minOperands = 1, .maxOperands = 2, .options = kSbomOptions,
     .summary = "write a bill of materials of the image (CycloneDX, or SPDX) to out (-: standard output)",
     .forms = {"--sbom <archive> [--format cyclonedx|spdx] [--sig <sigfile>] [--key <public key>]... [out]"},
     .run = command_sbom},
    {.word = "--keygen", .words = Words::kSplit, .minOperands = 2, .maxOperands = 3,
     .summary = "make a key pair (ed25519 unless named)",
     .forms = {"--keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>"}, .run = command_keygen},
    {.word = "--help", .alias = "-h", .words = Words::kAlone,
     .summary = "print this help (-h does too), or the version",
     .forms = {"--help"}, .run = command_help},
    {.word = "--version", .words = Words::kAlone, .forms = {"--version"}, .run = command_version},
};
// clang-format on
const size_t kCommandCount = std::size(kCommands);

const Command* find_command(const char* word) {
    for (const Command& c : kCommands)
        if (std::strcmp(word, c.word) == 0 || (c.alias && std::strcmp(word, c.alias) == 0)) return &c;
    return nullptr;
}

// The command's words checked as its row says, then its handler.
int run_command(const Command& c, int argc, char** argv, const char* self) {
    Invocation in{argc, argv, self, c, {}};
    if (c.words == Words::kSplit) {
        if (!split_words(&in)) return -1;
        if (!operands_fit(in, c.minOperands, c.maxOperands)) return refuse_operands(in);
    }
    return c.run(in);
}

// What a command printed must reach standard output: a run whose output cannot be written there
// fails, after the outputs it has put in place (which stay as they are). A command that failed
// already keeps its status and its message.
int with_stdout_written(int result) {
    if (result == 0) return flush_stdout() ? 0 : -1;
    std::fflush(stdout);
    return result;
}

}  // namespace

int fwpack_main(int argc, char** argv) {
    const char* self = argc > 0 && argv[0] ? argv[0] : "fwpack";
    // Quiet words before the command word are taken out: the words after them are read, and counted
    // by -r, -d and -c, as they would be without them.
    set_quiet(false);
    std::vector<char*> words(argv, argv + argc);
    while (words.size() > 1 && is_quiet_word(words[1])) {
        set_quiet(true);
        words.erase(words.begin() + 1);
    }
    argc = static_cast<int>(words.size());
    words.push_back(nullptr);
    argv = words.data();
    const Command* command = argc >= 2 ? find_command(argv[1]) : nullptr;
    if (command && command->words == Words::kAlone && argc != 2) command = nullptr;
    // --help and --version need no clean-up and no decoder.
    if (command && command->words == Words::kAlone) return run_command(*command, argc, argv, self);
    output_cleanup_install(255);
    if ((!command || command->words == Words::kCounted) && (argc < 3 || argc > 5))
        return refuse_argument_count(argc, self);

    _ImageDecoder_if* decoder = VoraImage_Init();
    if (!decoder) return -1;
    int result = -1;  // any other first word: the usage text
    if (command) {
        result = run_command(*command, argc, argv, self);
    } else {
        print_usage(self);
    }
    image_cfg_free();
    VoraImage_Final(decoder);
    return with_stdout_written(result);
}
