// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Reading a small file whole.
#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/data_reader.h"
#include "base/unique_fd.h"

SmallRead read_small_file(const std::string& path, size_t maxBytes, std::string* bytes, std::string* error) {
    return read_bounded_file(
        path, 0, [maxBytes](std::string_view) { return uint64_t{maxBytes}; }, bytes, error);
}

SmallRead read_bounded_file(const std::string& path, size_t headBytes,
                            const std::function<uint64_t(std::string_view)>& bound, std::string* bytes,
                            std::string* error) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before fstat could tell.
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        *error = std::strerror(errno);
        return errno == ENOENT ? SmallRead::missing : SmallRead::failed;
    }
    const int fd = file.get();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return SmallRead::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return SmallRead::failed;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const size_t head = static_cast<size_t>(std::min<uint64_t>(size, headBytes));
    bytes->resize(head);
    const ssize_t gotHead = pread_full(fd, bytes->data(), head, 0);
    if (gotHead != static_cast<ssize_t>(head)) {
        *error = gotHead < 0 ? std::strerror(errno) : "the file changed size while it was read";
        return SmallRead::failed;
    }
    const uint64_t most = std::min<uint64_t>(bound(*bytes), SIZE_MAX - 1);
    if (size > most) {
        *error = "longer than " + std::to_string(most) + " bytes";
        return SmallRead::failed;
    }
    // One byte more than the size, so that a file that grew since fstat is seen to have grown.
    bytes->resize(static_cast<size_t>(size) + 1);
    const ssize_t got = pread_full(fd, bytes->data() + head, bytes->size() - head, head);
    if (got < 0) {
        *error = std::strerror(errno);
        return SmallRead::failed;
    }
    if (head + static_cast<size_t>(got) != bytes->size() - 1) {
        *error = "the file changed size while it was read";
        return SmallRead::failed;
    }
    bytes->resize(static_cast<size_t>(size));
    return SmallRead::ok;
}
