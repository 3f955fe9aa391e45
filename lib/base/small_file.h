// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The one reader of the small files the tools take in whole (signature files, keys, raw
// signatures): a regular file of bounded size, never a named pipe or a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// How reading a small file went.
enum class SmallRead { ok, missing, failed };
// Reads the regular file at `path` whole when it holds at most `maxBytes`; never waits on a named
// pipe or a device. `error` is the reason (the system's text, or ours) for missing and failed.
SmallRead read_small_file(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error);
// The same for a file whose first bytes say how long it may be: its first `headBytes` bytes (all
// of it, when it is shorter) are read first, into `bytes`, and the rest only when the file holds
// at most `bound(head)` bytes ("longer than N bytes" otherwise). Each byte is read once, into the
// one buffer.
SmallRead read_bounded_file(const std::string& path, size_t headBytes,
                            const std::function<uint64_t(std::string_view head)>& bound, std::string* bytes,
                            std::string* error);
