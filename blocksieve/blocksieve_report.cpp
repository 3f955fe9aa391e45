// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Failure messages on standard error, each written with one call so that a line stays whole.
#include "blocksieve/blocksieve_report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string format(const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    const int len = vsnprintf(nullptr, 0, fmt, args);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

}  // namespace

void report(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = format(fmt, args);
    va_end(args);
    line += '\n';
    fputs(line.c_str(), stderr);
}

void report_because(const char* reason, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = format(fmt, args);
    va_end(args);
    line += ": ";
    line += reason;
    line += '\n';
    fputs(line.c_str(), stderr);
}
