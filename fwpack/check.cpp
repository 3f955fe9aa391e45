// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image check with its verdict line, and the -c command.
#include "fwpack/check.h"

#include "fwpack/commands.h"

#include <unistd.h>

#include <cstdio>

#include "base/fixed_texts.h"
#include "base/report.h"
#include "base/text_printf.h"

bool show_verdict(const ImageCheck& found) {
    print_checksum_lines(found);
    report(found.failure);
    if (found.sound()) {
        say(kCheckOk);
    } else {
        report(fixed_failure(kCheckFail));
    }
    return found.sound();
}

bool check_with_verdict(ImageFile* image, ImageCheck* check) {
    ImageCheck found;
    if (!image) {
        report(fixed_failure(kCheckFail));
    } else {
        found = image->check();
        show_verdict(found);
    }
    if (check) *check = found;
    return image && found.sound();
}

int image_check_archive(const char* archivePath) {
    const bool warned = access(archivePath, R_OK) != 0;
    if (warned) report(fixed_failure(text_printf(kCheckNotFound, archivePath)));
    ImageFile image;
    const Failure opened = image.open(archivePath);
    // (Once warned of, an archive that cannot be read is not reported twice.)
    if (!warned) report(opened);
    return check_with_verdict(opened ? nullptr : &image) ? 0 : -1;
}
