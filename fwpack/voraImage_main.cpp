// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's command line: checks the words, creates the decoder record and runs one command.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "voraImage.h"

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
    "  # check the image and every digest record in it\n"
    "  %s -v <archive>\n"
    "  # print this help, or the version\n"
    "  %s --help\n"
    "  %s --version\n"
    "\n"
    "Exit status: 0 on success, non-zero on a failure (255 for most). See fwpack(1).\n";

static void print_usage(const char* self) { std::fprintf(stderr, usage, self, self, self, self); }

static void print_help(const char* self) {
    std::printf(usage, self, self, self, self);
    std::printf(usage_more, self, self, self, self);
}

static int refuse_argument_count(int argc, const char* self) {
    std::printf("invalid arguments argc==%d\n", argc);
    std::fflush(stdout);
    print_usage(self);
    return -1;
}

// -c: the check's outcome is the exit status (0 sound, 255 damaged or unreadable).
static int command_check(const char* archive) {
    if (access(archive, R_OK) != 0) std::fprintf(stderr, "Err:%s is not found!\n", archive);
    FILE* stream = std::fopen(archive, "rb");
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
    if (argc < 3 || argc > 5) return refuse_argument_count(argc, self);

    _ImageDecoder_if* decoder = VoraImage_Init();
    if (!decoder) return -1;

    int result = 0;
    const char* command = argv[1];
    if (std::strcmp(command, "-d") == 0) {
        if (argc == 5) {
            // A directory followed by a stray word is refused rather than silently unpacking into
            // the current directory, where it could overwrite the user's own files.
            result = refuse_argument_count(argc, self);
        } else {
            const char* archive = argv[2];
            const char* outDirectory = argc == 4 ? argv[3] : nullptr;
            if (access(archive, R_OK) != 0) std::printf("Err:%s is not found! \n", archive);
            result = image_unpack(archive, outDirectory);
        }
    } else if (std::strcmp(command, "-r") == 0) {
        if (argc != 5) {
            result = refuse_argument_count(argc, self);
        } else {
            if (access(argv[2], R_OK) != 0) std::fprintf(stderr, "Err:%s is not found! \n", argv[2]);
            std::printf("image_pack cfg: %s\n", argv[2]);
            result = image_pack(argv[2], argv[3], argv[4]);
        }
    } else if (std::strcmp(command, "-c") == 0) {
        result = command_check(argv[2]);
    } else if (std::strcmp(command, "-l") == 0) {
        if (argc == 5) {
            result = refuse_argument_count(argc, self);
        } else if (argc == 4 && std::strcmp(argv[3], "--json") != 0) {
            std::fprintf(stderr, "unknown option for -l: %s (see %s --help)\n", argv[3], self);
            result = -1;
        } else {
            result = image_list(argv[2], argc == 4);
        }
    } else if (std::strcmp(command, "-v") == 0) {
        result = argc == 3 ? image_verify(argv[2]) : refuse_argument_count(argc, self);
    } else if (std::strcmp(command, "-?") == 0) {
        print_usage(self);
        result = -1;
    } else {
        print_usage(self);
        result = 0;
    }

    image_cfg_free();
    VoraImage_Final(decoder);
    return result;
}
