// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Text that comes from an image or the command line (types, file names, paths) made safe to show:
// on a terminal and in messages, and in JSON documents. The one escaper for everything the tools
// print of an image or of a name they were given; both programs use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// For a terminal: control characters (C0, DEL, C1) and bytes that are not valid UTF-8 become \xHH
// of each byte, and a backslash becomes \\. `width` counts the characters shown, for columns.
struct ShownText {
    std::string text;
    size_t width = 0;
};
ShownText shown_text(std::string_view bytes);
// The same, the text only.
inline std::string shown(std::string_view bytes) { return shown_text(bytes).text; }

// A path as messages show it: escaped, and '' for an empty one (which would otherwise vanish).
std::string shown_path(std::string_view path);

// As a JSON string, quotes included: control characters as \u00XX of the character, a byte that is
// not part of valid UTF-8 as \u00XX of the byte, so every document is valid UTF-8 JSON.
std::string json_text(std::string_view bytes);
