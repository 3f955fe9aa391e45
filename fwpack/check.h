// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image check as the commands that run it show it (-c, -d, -v): the two checksum lines, the
// failure, and the verdict line.
#pragma once

#include "image/image_file.h"

// Checks `image` (null: an image that could not be opened, whose failure is reported already):
// the checksum lines on standard output, a failure reported, then "the image check ok!" on standard
// output or "the image check fail!!" on standard error. `check`, when given, gets what the check
// found. true when the image is sound.
bool check_with_verdict(ImageFile* image, ImageCheck* check = nullptr);
// What the check found, shown as check_with_verdict() shows it, for a command that computed it in
// a read of its own. true when the image is sound.
bool show_verdict(const ImageCheck& found);
