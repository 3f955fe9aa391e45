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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output_file.h"
#include "base/text.h"
#include "blocksieve/blocksieve_brotli.h"
#include "blocksieve/blocksieve_convert.h"
#include "blocksieve/blocksieve_rebuild.h"
#include "blocksieve/blocksieve_report.h"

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
    "  --help     print this help and exit (only as the first argument)\n"
    "  --version  print the version and exit (only as the first argument)\n"
    "\n"
    "Options stand before the other arguments. Exit status: 0 on success, 1 on any failure.\n"
    "See blocksieve(1).\n";

struct Options {
    int brotliQuality = -1;  // -1: a plain data file
    bool rebuild = false;
    int first = 1;  // the first argument that is not an option
};

// Reads the options in front of the other arguments; false (reported) for a bad one.
bool parse_options(int argc, char** argv, Options* o) {
    for (; o->first < argc; ++o->first) {
        const char* arg = argv[o->first];
        if (strcmp(arg, "--rebuild") == 0) {
            o->rebuild = true;
        } else if (strcmp(arg, "--brotli") == 0) {
            o->brotliQuality = BROTLI_QUALITY_DEFAULT;
        } else if (strncmp(arg, "--brotli=", 9) == 0) {
            const char* q = arg + 9;
            const bool digits = q[0] >= '0' && q[0] <= '9' && (q[1] == '\0' || (q[1] >= '0' && q[1] <= '9' && !q[2]));
            const int quality = digits ? atoi(q) : -1;
            if (quality < 0 || quality > 11) {
                report("Brotli quality %s: not a number from 0 to 11", shown_path(q).c_str());
                return false;
            }
            o->brotliQuality = quality;
        } else {
            break;
        }
    }
    if (o->rebuild && o->brotliQuality >= 0) {
        report("Option --brotli: not with --rebuild (a data file ending in .br is read as brotli)");
        return false;
    }
    if (o->rebuild && argc - o->first != 3) {
        report("usage: blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE");
        return false;
    }
    return true;
}

}  // namespace

int blocksieve_main(int argc, char** argv) {
    // Only as the first argument: any other first argument is an option or the raw image's path.
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf(HELP, DEFAULT_RAW_IMAGE, DEFAULT_DATA_FILE, DEFAULT_BROTLI_DATA_FILE, DEFAULT_LIST_FILE,
               BROTLI_QUALITY_DEFAULT);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("blocksieve %s\n", FWPACK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    Options o;
    if (!parse_options(argc, argv, &o)) return 1;
    fputs(BANNER, stdout);
    fflush(stdout);  // ahead of any message on standard error
    output_cleanup_install(1);
    char** args = argv + o.first;
    const int count = argc - o.first;
    if (o.rebuild) return rebuild_image(args[0], args[1], args[2]);
    const char* rawPath = count > 0 ? args[0] : DEFAULT_RAW_IMAGE;
    const char* dataPath = count > 1 ? args[1] : o.brotliQuality >= 0 ? DEFAULT_BROTLI_DATA_FILE : DEFAULT_DATA_FILE;
    const char* listPath = count > 2 ? args[2] : DEFAULT_LIST_FILE;
    return convert_image(rawPath, dataPath, listPath, o.brotliQuality);
}
