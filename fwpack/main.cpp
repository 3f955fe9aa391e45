// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The fwpack program.
#include "fwpack/fwpack.h"

int main(int argc, char** argv) { return fwpack_main(argc, argv); }
