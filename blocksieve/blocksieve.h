// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// blocksieve's command line, callable: the program's main is this one call, and the fuzz target
// runs it like any other function.
#pragma once

// Runs blocksieve on `argv` (argv[0] the program's name) and returns its exit status: 0 on
// success, 1 on any failure.
int blocksieve_main(int argc, char** argv);
