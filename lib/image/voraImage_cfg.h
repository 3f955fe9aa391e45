// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The configuration parser: the text of an image.cfg turned into its items, for the packer that
// owns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "image/voraImage.h"

// The words of the format, which the parser reads and the unpacker writes.
inline constexpr char kCfgFileName[] = "image.cfg";
inline constexpr char kListNormalHeader[] = "[LIST_NORMAL]";
inline constexpr char kListVerifyHeader[] = "[LIST_VERIFY]";
inline constexpr char kFileKey[] = "file=";
inline constexpr char kMainTypeKey[] = "main_type=";
inline constexpr char kSubTypeKey[] = "sub_type=";
// One item line as the unpacker writes it: the file (sub type "." main type of the entry that holds
// the data), then the entry's own main and sub type.
inline constexpr char IMG_CFG_LINE[] = "file=\"%s.%s\"\t\tmain_type=\"%s\"\t\tsub_type=\"%s\"\r\n";

// The items of a configuration and the table entries they need.
struct Configuration {
    std::vector<filelist_t> items;  // in the order of their lines (`next` is not used)
    int32_t itemTotal = 0;          // one per item, one more per item of the verify list
};

// Parses `text` (exactly its bytes: a NUL is an ordinary byte), the configuration file `name`,
// which its messages name, and appends its items to `cfg` and its table entries to cfg->itemTotal.
// The parser's notes for standard output (a missing list header, "invalid list") are added to
// `notes`, in order. The failure, when the text cannot be a configuration (a line that cannot be
// parsed, no items, a repeated pair, neither list header); `cfg` is then not to be used.
Failure parse_configuration(std::string_view text, const char* name, Configuration* cfg, std::string* notes);

// Whether the text has a list header ("[LIST_NORMAL]" or "[LIST_VERIFY]") on a line that is not a
// comment: a text without one is refused before any of its lines is read.
bool has_list_header(std::string_view text);
