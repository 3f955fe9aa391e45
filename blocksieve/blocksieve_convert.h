// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image made into a data file of its non-zero blocks (plain or brotli-compressed) and a
// version 1 transfer list, both put in place only when everything has succeeded.
#pragma once

// `brotliQuality` is -1 for a plain data file. Returns the exit status: 0 on success, 1 on failure.
int convert_image(const char* rawPath, const char* dataPath, const char* listPath, int brotliQuality);
