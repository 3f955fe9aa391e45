// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The escaper for text that comes from an image or the command line.
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// One character: `length` bytes; `codePoint` is meaningful only when `valid` (ASCII or a
// well-formed UTF-8 sequence).
struct TextChar {
    size_t length;
    uint32_t codePoint;
    bool valid;
};

TextChar next_char(const unsigned char* p, size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return {1, b, true};
    size_t length = 0;
    uint32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, cp = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, cp = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, cp = b & 0x07u, min = 0x10000;
    } else {
        return {1, 0, false};
    }
    if (length > n) return {1, 0, false};
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return {1, 0, false};
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {1, 0, false};
    return {length, cp, true};
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_escape(std::string* out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out->append(buf);
}

}  // namespace

ShownText shown_text(std::string_view bytes) {
    ShownText s;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const TextChar c = next_char(p + i, bytes.size() - i);
        if (c.valid && !is_control(c.codePoint)) {
            if (p[i] == '\\') s.text.push_back('\\'), ++s.width;
            s.text.append(bytes.substr(i, c.length));
            s.width += 1;
        } else {
            for (size_t k = 0; k < c.length; ++k) append_escape(&s.text, "\\x%02X", p[i + k]);
            s.width += 4 * c.length;
        }
        i += c.length;
    }
    return s;
}

std::string shown_path(std::string_view path) { return path.empty() ? "''" : shown(path); }

std::string json_text(std::string_view bytes) {
    std::string j = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const TextChar c = next_char(p + i, bytes.size() - i);
        if (!c.valid) {
            append_escape(&j, "\\u%04x", p[i]);
        } else if (is_control(c.codePoint)) {
            append_escape(&j, "\\u%04x", c.codePoint);
        } else {
            if (p[i] == '"' || p[i] == '\\') j.push_back('\\');
            j.append(bytes.substr(i, c.length));
        }
        i += c.length;
    }
    j.push_back('"');
    return j;
}
