// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// printf-style formatting into a string, for lines that are made in one place (a worker thread, a
// step of the packer) and printed in another.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string text_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string text_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(static_cast<size_t>(n));
    return text;
}
