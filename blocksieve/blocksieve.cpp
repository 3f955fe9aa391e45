// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// blocksieve: turns a raw ext4 file system image (or an Android sparse image of one) into a data
// file holding only its non-zero 4096-byte blocks, in image order, and a version 1 block transfer
// list saying where they belong; and, with --rebuild, makes the image again from the two.
//
// This file is the command line: options, defaults, help and version (blocksieve_main, which the
// program's main calls). The work is done by blocksieve_convert (the image to its outputs) and
// blocksieve_rebuild (the way back).
#include "blocksieve/blocksieve.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/output_file.h"
#include "base/report.h"
#include "blocksieve/blocksieve_brotli.h"
#include "blocksieve/blocksieve_convert.h"
#include "blocksieve/blocksieve_rebuild.h"

#ifndef FWPACK_VERSION
#define FWPACK_VERSION "unknown"
#endif

namespace {

const char BANNER[] = "blocksieve tool - raw ext4 image to block transfer list (fwpack tools)\n";
const char DEFAULT_RAW_IMAGE[] = "system.img";
const char DEFAULT_DATA_FILE[] = "system.new.dat";
const char DEFAULT_BROTLI_DATA_FILE[] = "system.new.dat.br";
const char DEFAULT_LIST_FILE[] = "system.transfer.list";

const char HELP[] =
    "usage: blocksieve [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]]\n"
    "       blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n"
    "\n"
    "Writes the non-zero 4096-byte blocks of a raw ext4 image to a data file and a version 1\n"
    "block transfer list that says where they belong. An Android sparse image is read as the\n"
    "image it describes. --rebuild makes the raw image again from a list and its data file.\n"
    "\n"
    "  RAW_IMAGE  the raw ext4 image to read        (default: %s)\n"
    "  DATA_FILE  the data file to write            (default: %s,\n"
    "                                                or %s with --brotli)\n"
    "  LIST_FILE  the transfer list to write        (default: %s)\n"
    "\n"
    "  --brotli[=QUALITY]  write the data file brotli-compressed, QUALITY 0 to 11 (default %d)\n"
    "  --rebuild  read LIST_FILE and DATA_FILE (brotli-compressed when its name ends in .br)\n"
    "             and write RAW_IMAGE; all three arguments are needed\n"
    "  -q, --quiet  print only failures and warnings\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "  --          end the options: the words after it are paths, even those that begin with -\n"
    "\n"
    "Options may stand anywhere before --. Exit status: 0 on success, 1 on any failure.\n"
    "See blocksieve(1).\n";

// The command line read: the options, wherever they stand before "--", and the other words.
struct Words {
    int brotliQuality = -1;  // -1: a plain data file
    bool rebuild = false;
    bool help = false;
    bool version = false;
    bool quiet = false;
    std::vector<char*> paths;
};

// One word that begins with "-"; false (reported) for one that is not an option of ours.
bool take_option(const char* arg, Words* w) {
    if (strcmp(arg, "--rebuild") == 0) {
        w->rebuild = true;
    } else if (strcmp(arg, "--brotli") == 0) {
        w->brotliQuality = BROTLI_QUALITY_DEFAULT;
    } else if (strncmp(arg, "--brotli=", 9) == 0) {
        const char* q = arg + 9;
        const bool digits = q[0] >= '0' && q[0] <= '9' && (q[1] == '\0' || (q[1] >= '0' && q[1] <= '9' && !q[2]));
        const int quality = digits ? atoi(q) : -1;
        if (quality < 0 || quality > 11) {
            report_failure("Brotli quality", q, "not a number from 0 to 11");
            return false;
        }
        w->brotliQuality = quality;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
        w->help = true;
    } else if (strcmp(arg, "--version") == 0) {
        w->version = true;
    } else if (strcmp(arg, "-q") == 0 || strcmp(arg, "--quiet") == 0) {
        w->quiet = true;
    } else {
        report_failure("Option", arg, "not an option of blocksieve (see blocksieve --help)");
        return false;
    }
    return true;
}

// Reads every word; false (reported) for a bad command line. A word that begins with "-" is an
// option up to "--", which ends them. --help and --version ask for nothing else, so the rules
// between the other words are not applied to them.
bool read_words(int argc, char** argv, Words* w) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        if (!optionsEnded && strcmp(word, "--") == 0) {
            optionsEnded = true;
        } else if (!optionsEnded && word[0] == '-') {
            if (!take_option(word, w)) return false;
        } else {
            w->paths.push_back(word);
        }
    }
    if (w->help || w->version) return true;
    if (w->rebuild && w->brotliQuality >= 0) {
        report_failure("Option", "--brotli", "not with --rebuild (a data file ending in .br is read as brotli)");
        return false;
    }
    if (w->rebuild && w->paths.size() != 3) {
        report_text("usage: blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n");
        return false;
    }
    return true;
}

// What the run printed must reach standard output: a run whose output cannot be written there
// fails (the outputs it has put in place stay as they are).
int with_stdout_written(int status) {
    const bool flushed = fflush(stdout) == 0;
    if (flushed && !ferror(stdout)) return status;
    if (status != 0) return status;
    report_failure("Cannot write", "the standard output", flushed ? strerror(EIO) : strerror(errno));
    return 1;
}

}  // namespace

int blocksieve_main(int argc, char** argv) {
    Words w;
    if (!read_words(argc, argv, &w)) return 1;
    if (w.help) {
        printf(HELP, DEFAULT_RAW_IMAGE, DEFAULT_DATA_FILE, DEFAULT_BROTLI_DATA_FILE, DEFAULT_LIST_FILE,
               BROTLI_QUALITY_DEFAULT);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (w.version) {
        printf("blocksieve %s\n", FWPACK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    set_quiet(w.quiet);
    say(BANNER);
    // Ahead of any message on standard error; and a standard output that cannot take the banner
    // fails the run before anything is written.
    if (fflush(stdout) != 0) {
        report_failure("Cannot write", "the standard output", strerror(errno));
        return 1;
    }
    output_cleanup_install(1);
    const std::vector<char*>& p = w.paths;
    if (w.rebuild) return with_stdout_written(rebuild_image(p[0], p[1], p[2]));
    // Paths after the third are ignored.
    const char* rawPath = p.size() > 0 ? p[0] : DEFAULT_RAW_IMAGE;
    const char* dataPath = p.size() > 1 ? p[1] : w.brotliQuality >= 0 ? DEFAULT_BROTLI_DATA_FILE : DEFAULT_DATA_FILE;
    const char* listPath = p.size() > 2 ? p[2] : DEFAULT_LIST_FILE;
    return with_stdout_written(convert_image(rawPath, dataPath, listPath, w.brotliQuality));
}
