// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// blocksieve's one way of reporting a failure: a printf-style line on standard error, followed by
// ": " and a reason (the system's text for an error number, or a reader's words) where there is one.
#pragma once

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report_because(const char* reason, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
