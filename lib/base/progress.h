// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// A progress line for long runs: the item being worked on, bytes done of the total and the rate,
// on standard error, shown only when standard error is a terminal and only once a run has taken
// more than a second, and never in quiet mode (base/report.h). Scripted output (standard error not
// a terminal) is never touched. The reporter (base/report.h) clears it before a message, so that
// none lands inside the line.
#pragma once

#include <cstdint>
#include <string_view>

// Starts a run of `total` bytes, called `what` on the line ("packing", "checking", ...).
void progress_start(const char* what, uint64_t total);
// Names the item being worked on (shown escaped, and shortened to its end when long); empty for
// none. Safe to call from any thread.
void progress_item(std::string_view name);
// Adds bytes done; safe to call from any thread.
void progress_add(uint64_t bytes);
// Removes the line from the terminal (it comes back on the next update). Call before printing
// anything else on the terminal while a run is going on.
void progress_clear();
// Ends the run and removes the line.
void progress_finish();

// Test hook: how long a run must take before the line shows, one second unless set. A test program
// sets 0 so that the line shows from a run's first update, whatever the speed of the machine; the
// tools never call it.
void progress_set_delay(int64_t nanoseconds);
