// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack's command line, callable: the program's main is this one call, and a test program sets a
// test hook before it.
#pragma once

// Runs fwpack on `argv` (argv[0] the invocation name, which the usage texts show) and returns its
// exit status.
int fwpack_main(int argc, char** argv);
