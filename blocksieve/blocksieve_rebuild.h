// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The way back: a version 1 transfer list and its data file (plain, or brotli-compressed when its
// name ends in ".br") made into the raw image they describe.
#pragma once

// Prints the banner and, on success, the image's block counts; 0 on success, 1 on failure.
int rebuild_image(const char* listPath, const char* dataPath, const char* imagePath);
