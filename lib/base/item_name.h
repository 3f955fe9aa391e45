// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The file an item of an image is written to, and the rule for the types that can name one: the
// one rule of fwpack -d and -x and of fwverify --out-dir.
#pragma once

#include <string>
#include <string_view>

// subType "." mainType.
inline std::string item_file_name(std::string_view mainType, std::string_view subType) {
    std::string name(subType);
    name += '.';
    name += mainType;
    return name;
}

// Why the types cannot name a file inside a directory (an empty type, a '/', a control character),
// or null when they can.
inline const char* item_name_fault(std::string_view mainType, std::string_view subType) {
    if (mainType.empty() || subType.empty()) return "empty main or sub type";
    for (std::string_view type : {mainType, subType}) {
        for (const unsigned char c : type) {
            if (c == '/') return "'/' in the file name";
            if (c < 0x20 || c == 0x7F) return "a control character in the file name";
        }
    }
    return nullptr;
}
