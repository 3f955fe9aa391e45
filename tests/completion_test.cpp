// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The bash completions of the three programs, driven the way bash drives them: a command line typed up
// to the cursor, split into words, handed to the function each script registers, and the offers
// compared in a scratch directory holding one file of every kind the arguments take.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace testutil;

namespace {

const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD for the line in $2 (as readline splits it:
// at blanks, with "=" a word of its own), calls the function registered for its first word, and
// prints the offers one a line.
const char* kDriver = R"(source "$BASH_COMPLETION_SCRIPT" && source "$1" || exit 1
line=$2
COMP_LINE=$line
COMP_POINT=${#line}
read -ra COMP_WORDS <<< "${line//=/ = }"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
registered=$(complete -p "${COMP_WORDS[0]}") || exit 1
function=${registered#*-F }
function=${function%% *}
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

struct CompletionCase {
    std::string line;                 // typed up to the cursor
    std::vector<std::string> offers;  // sorted
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

// The command words; before the first, -q and --quiet too.
const std::vector<std::string> kCommandWords = {"--apply-delta",
                                                "--attach-sig",
                                                "--delta",
                                                "--help",
                                                "--keygen",
                                                "--sbom",
                                                "--sign",
                                                "--sign-input",
                                                "--verify-sig",
                                                "--version",
                                                "-?",
                                                "-c",
                                                "-d",
                                                "-h",
                                                "-l",
                                                "-r",
                                                "-v",
                                                "-x"};
const std::vector<std::string> kFwpackWords = [] {
    std::vector<std::string> words = kCommandWords;
    words.insert(words.end(), {"--quiet", "-q"});
    std::sort(words.begin(), words.end());
    return words;
}();

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, Offers) {
    if (!have_program("bash")) GTEST_SKIP() << "bash not found";
    if (!file_exists(kBashCompletion)) GTEST_SKIP() << kBashCompletion << " not found (package bash-completion)";
    const CompletionCase& c = GetParam();
    TempDir dir;
    for (const char* name : {"a.img", "b.txt", "c.cfg", "d.dat", "e.br", "f.list", "g.simg", "key.pem"})
        write_file(dir / name, "");
    fs::create_directory(dir / "sub");

    const std::string program = c.line.substr(0, c.line.find(' '));
    const std::string script = kSourceDir + "/scripts/completion/" + program + ".bash";
    RunResult r =
        run({"env", "BASH_COMPLETION_SCRIPT=" + kBashCompletion, "bash", "-c", kDriver, "bash", script, c.line},
            dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> offers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) offers.push_back(line);
    std::sort(offers.begin(), offers.end());
    EXPECT_EQ(offers, c.offers) << r.err;
}

const std::vector<std::string> kAnyFile = {"a.img",  "b.txt",  "c.cfg",   "d.dat", "e.br",
                                           "f.list", "g.simg", "key.pem", "sub"};

const std::vector<std::string> kVerifyOptions = {"--all",         "--compatible", "--json", "--key",
                                                 "--min-version", "--quiet",      "--sig",  "--threshold"};

INSTANTIATE_TEST_SUITE_P(
    Fwpack, Completion,
    // clang-format off
    ::testing::Values(
        CompletionCase{"fwpack -", kFwpackWords},
        CompletionCase{"fwpack --v", {"--verify-sig", "--version"}},
        CompletionCase{"fwpack ", kFwpackWords},
        // -q before the command word; the command is the word after it.
        CompletionCase{"fwpack -q ", kCommandWords},
        CompletionCase{"fwpack --q", {"--quiet"}},
        CompletionCase{"fwpack -q -r c.cfg ", {"sub"}},
        CompletionCase{"fwpack --quiet -v a.img --k", {"--key"}},
        // -r, -d and -c count their words: no option is offered after them.
        CompletionCase{"fwpack -r -", {}},
        CompletionCase{"fwpack -c a.img -", {}},
        // Images, configurations and directories where each command takes them.
        CompletionCase{"fwpack -c ", {"a.img", "sub"}},
        CompletionCase{"fwpack -v a", {"a.img"}},
        CompletionCase{"fwpack -c a.img ", {}},
        CompletionCase{"fwpack -r ", {"c.cfg", "sub"}},
        CompletionCase{"fwpack -r c.cfg ", {"sub"}},
        CompletionCase{"fwpack -r c.cfg sub/ ", {"a.img", "sub"}},
        CompletionCase{"fwpack -d ", {"a.img", "sub"}},
        CompletionCase{"fwpack -d a.img ", {"sub"}},
        CompletionCase{"fwpack -l ", {"a.img", "sub"}},
        CompletionCase{"fwpack -l a.img --", {"--json", "--key", "--quiet", "--sig"}},
        CompletionCase{"fwpack -l a.img --key ", kAnyFile},
        // The options of -v wherever they stand after its word.
        CompletionCase{"fwpack -v a.img --", kVerifyOptions},
        CompletionCase{"fwpack -v --", kVerifyOptions},
        CompletionCase{"fwpack -v a.img --json --key key.pem --", kVerifyOptions},
        CompletionCase{"fwpack -v a.img --key k", {"key.pem"}},
        CompletionCase{"fwpack -v a.img --min-version ", {}},
        CompletionCase{"fwpack --help ", {}},
        // -x ARCHIVE MAIN SUB [OUT] or -x ARCHIVE --id N [OUT]
        CompletionCase{"fwpack -x ", {"a.img", "sub"}},
        CompletionCase{"fwpack -x a.img -", {"--id", "--quiet", "-q"}},
        CompletionCase{"fwpack -x a.img --id 2 -", {"--quiet", "-q"}},
        CompletionCase{"fwpack -x a.img --id ", {}},
        CompletionCase{"fwpack -x a.img --id 2 ", kAnyFile},
        CompletionCase{"fwpack -x a.img KERNEL boot ", kAnyFile},
        // The signing commands: an image, then keys and signature files.
        CompletionCase{"fwpack --sign ", {"a.img", "sub"}},
        CompletionCase{"fwpack --sign a.img k", {"key.pem"}},
        CompletionCase{"fwpack --sign a.img key.pem s.sig ", {}},
        CompletionCase{"fwpack --sign a.img key.pem -", {"--attr", "--quiet", "-q"}},
        CompletionCase{"fwpack --sign a.img key.pem --attr ", {"compatible=", "version="}},
        CompletionCase{"fwpack --sign a.img --attr v", {"version="}},
        CompletionCase{"fwpack --sign-input a.img ", {}},
        CompletionCase{"fwpack --attach-sig a.img s.sig key.pem ", kAnyFile},
        CompletionCase{"fwpack --verify-sig ", {"a.img", "sub"}},
        CompletionCase{"fwpack --verify-sig a.img ", kAnyFile},
        CompletionCase{"fwpack --verify-sig a.img key.pem -", {"--", "--all", "--compatible", "--json", "--min-version", "--quiet", "--sig", "--threshold", "-q"}},
        CompletionCase{"fwpack --verify-sig a.img key.pem --threshold ", {}},
        CompletionCase{"fwpack --verify-sig a.img --sig ", kAnyFile},
        CompletionCase{"fwpack --verify-sig a.img -- -", {}},  // after "--" only files
        // The delta commands: images, the delta, and --memory.
        CompletionCase{"fwpack --delta ", {"a.img", "sub"}},
        CompletionCase{"fwpack --delta a.img ", {"a.img", "sub"}},
        CompletionCase{"fwpack --delta a.img a.img ", kAnyFile},
        CompletionCase{"fwpack --apply-delta a.img ", kAnyFile},
        CompletionCase{"fwpack --apply-delta a.img d.dat ", {"a.img", "sub"}},
        CompletionCase{"fwpack --apply-delta a.img d.dat a.img -", {"--memory", "--quiet", "-q"}},
        CompletionCase{"fwpack --delta -", {"--memory", "--quiet", "-q"}},
        CompletionCase{"fwpack --apply-delta a.img d.dat --memory ", {}},
        // --sbom IMAGE [--format cyclonedx|spdx] [OUT]
        CompletionCase{"fwpack --sbom ", {"a.img", "sub"}},
        CompletionCase{"fwpack --sbom a.img -", {"--", "--format", "--key", "--quiet", "--sig", "-q"}},
        CompletionCase{"fwpack --sbom a.img --format ", {"cyclonedx", "spdx"}},
        CompletionCase{"fwpack --sbom a.img --format s", {"spdx"}},
        CompletionCase{"fwpack --sbom --format spdx a.img ", kAnyFile},
        CompletionCase{"fwpack --sbom a.img out.json ", {}},
        CompletionCase{"fwpack --keygen e", {"e.br", "ecdsa-p256", "ed25519"}},
        CompletionCase{"fwpack --keygen a ", kAnyFile},
        CompletionCase{"fwpack --keygen a b ", {}},
        CompletionCase{"fwpack --keygen ed25519 a ", kAnyFile},
        CompletionCase{"fwpack --keygen ed25519 a b ", {}},
        CompletionCase{"fwpack --keygen -", {"--quiet", "-q"}},
        CompletionCase{"fwpack --keygen -q ed25519 a ", kAnyFile}));
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    Blocksieve, Completion,
    ::testing::Values(
        CompletionCase{"blocksieve -",
                       {"--brotli", "--brotli=", "--help", "--quiet", "--rebuild", "--version", "-h", "-q"}},
        CompletionCase{"blocksieve --b", {"--brotli", "--brotli="}},
        CompletionCase{"blocksieve --brotli=", {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}},
        CompletionCase{"blocksieve --brotli=1", {"1", "10", "11"}},
        CompletionCase{"blocksieve ", {"a.img", "g.simg", "sub"}},
        CompletionCase{"blocksieve a.img ", {"d.dat", "e.br", "sub"}},
        CompletionCase{"blocksieve --brotli=9 a.img e.br ", {"f.list", "sub"}},
        CompletionCase{"blocksieve --brotli a.img ", {"d.dat", "e.br", "sub"}},
        CompletionCase{"blocksieve --rebuild ", {"f.list", "sub"}},
        // --rebuild writes a raw image.
        CompletionCase{"blocksieve --rebuild f.list d.dat ", {"a.img", "sub"}},
        CompletionCase{"blocksieve -q ", {"a.img", "g.simg", "sub"}}, CompletionCase{"blocksieve --version ", {}},
        // Options stand anywhere before "--".
        CompletionCase{"blocksieve a.img --r", {"--rebuild"}},
        CompletionCase{"blocksieve a.img --brotli ", {"d.dat", "e.br", "sub"}},
        CompletionCase{"blocksieve f.list --rebuild d.dat ", {"a.img", "sub"}},
        CompletionCase{"blocksieve a.img -h ", {}}, CompletionCase{"blocksieve -- -", {}},
        CompletionCase{"blocksieve -- a.img ", {"d.dat", "e.br", "sub"}}));

const std::vector<std::string> kFwverifyOptions = {"--compatible",  "--help",    "--item",  "--key",
                                                   "--min-version", "--out-dir", "--quiet", "--sig",
                                                   "--threshold",   "--version", "-q"};

INSTANTIATE_TEST_SUITE_P(
    Fwverify, Completion,
    ::testing::Values(
        CompletionCase{"fwverify -", kFwverifyOptions}, CompletionCase{"fwverify --m", {"--min-version"}},
        CompletionCase{"fwverify --key ", kAnyFile}, CompletionCase{"fwverify --key key.pem --sig ", kAnyFile},
        CompletionCase{"fwverify --out-dir ", {"sub"}}, CompletionCase{"fwverify --threshold ", {}},
        CompletionCase{"fwverify --compatible b --min-version ", {}},
        // --item MAIN SUB OUT: the types are the image's, OUT a file.
        CompletionCase{"fwverify --item ", {}}, CompletionCase{"fwverify --item A ", {}},
        CompletionCase{"fwverify --item A B ", kAnyFile}, CompletionCase{"fwverify --item A B c -", kFwverifyOptions},
        // The image, on standard input.
        CompletionCase{"fwverify --key key.pem --sig s.sig < ", kAnyFile}, CompletionCase{"fwverify --help ", {}}));

}  // namespace
