// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack for the progress test: its progress line shows from a run's first update instead of after
// a second, so that the test sees it however fast this machine reads and digests.
#include "base/progress.h"
#include "fwpack/fwpack.h"

int main(int argc, char** argv) {
    progress_set_delay(0);
    return fwpack_main(argc, argv);
}
