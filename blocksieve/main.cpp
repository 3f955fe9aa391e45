// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The blocksieve program.
#include "blocksieve/blocksieve.h"

int main(int argc, char** argv) { return blocksieve_main(argc, argv); }
