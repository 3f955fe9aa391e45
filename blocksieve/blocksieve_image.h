// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image blocksieve reads: a raw ext4 image, or an Android sparse image read as the image it
// describes. Either one is streamed, in order, into an ImageSink as data bytes and zero stretches.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/data_reader.h"
#include "base/unique_fd.h"

constexpr uint64_t BLOCK_SIZE = 4096;

// Receives an image front to back. data() may change the bytes it is given; zeros() stands for
// `n` zero bytes that were never read. Either returns false to stop (having reported why).
class ImageSink {
public:
    virtual bool data(uint8_t* bytes, size_t n) = 0;
    virtual bool zeros(uint64_t n) = 0;

protected:
    ~ImageSink() = default;
};

// Opens `path` for reading without waiting on a named pipe; the descriptor, or none with errno set
// (EISDIR for a directory). `st` gets the file's status.
UniqueFd open_input(const char* path, struct stat* st);

class SparseImage;

class InputImage {
public:
    InputImage();
    ~InputImage();

    // Opens the image and, when it is a sparse image, checks its header and chunk table; reports
    // what is wrong.
    bool open(const char* path);
    // Tests the ext4 magic of the image (as described, for a sparse image); reports a mismatch.
    bool check_magic();
    // Streams the whole image into `sink`; reports a failed or short read, and a file that
    // changed size while it was read.
    bool stream(ImageSink& sink, DataReader& reader);

    const struct stat& identity() const { return st_; }
    bool sparse() const { return sparse_ != nullptr; }

private:
    bool read_failed(const DataReader& reader) const;

    const char* path_ = "";
    UniqueFd fd_;
    struct stat st_ {};
    uint64_t fileSize_ = 0;   // bytes in the file
    uint64_t imageSize_ = 0;  // bytes in the image it holds
    std::unique_ptr<SparseImage> sparse_;
};
