// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's image commands, as its command line runs them: each reports its own failures and
// returns its result, which becomes the exit status. (The signing commands and -v are in
// fwpack/signing.h.)
#pragma once

#include <cstdint>

#include "image/voraImage.h"

// -r: packs the files image.cfg names into the target image. 0, -1, or a fixed result code.
int image_pack(const char* configPath, const char* sourceDirectory, const char* targetPath);
// The packer's two helpers, over the configuration chain of the decoder record (the packer itself
// checks and lays out the items it parsed): whether every source file of the chain is there, and
// the earlier table entry whose data an entry of the chain can share.
int image_check_files(const char* sourceDirectory);
_VoraFirmwareItem_s* previous_duplicated_item_id(filelist_t* fileList, filelist_t* entry,
                                                 _VoraFirmwareItem_s* tableStart, _VoraFirmwareItem_s* tableCursor);

// -d: writes every item of a sound image to a file of its own and an image.cfg that packs them
// again, in outDirectory (null: the current directory). 0, -1, or a fixed result code.
int image_unpack(const char* archivePath, const char* outDirectory);

// -c: the check of the archive and its verdict. 0 when sound, -1 otherwise.
int image_check_archive(const char* archivePath);

// -x: one item, chosen by its type pair (the first entry that has it, as image_open_item finds)
// or, when byId, by its entry id, checked against its digest record or the image's checksum and
// written to outPath ("-": standard output; null: the file name -d gives it, in the current
// directory). 0 when written, -1 on a failure (reported on standard error).
struct ItemChoice {
    const char* mainType;
    const char* subType;
    bool byId;
    uint32_t id;
};
int image_extract(const char* archivePath, const ItemChoice& choice, const char* outPath);

// -l: one row per table entry and a closing line (or one JSON document). 0 when done, -1 on a
// failure (reported on standard error).
int image_list(const char* archivePath, bool json);
