// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The brotli encoder and decoder wrapped for blocksieve's data files.
#include "blocksieve/blocksieve_brotli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Where the encoder's memory goes, and what holds it (bench/bench_brotli_memory.sh prints the
// peak for every quality):
// - its ring buffer, twice the window: a window of 2 MiB (on firmware images within a few
//   thousandths of the default 4 MiB window's compression) gives 4 MiB;
// - its hash tables, which grow with the quality (2 MiB at 6, 8 at 7, 16 at 8, 32 at 9, and a
//   16 MiB tree over the window at 10 and 11), and are twice as large at 4 to 9 for an input it
//   takes to be 1 MiB or more. It guesses the size from the first call when it is not told, so it
//   is told the most it is given between two flushes, whatever the calls hold;
// - the meta-block it gathers: above quality 1 it emits the input only once it holds a ring
//   buffer's worth (4 MiB), keeping a command for every two bytes of it (16 bytes each) and an
//   output buffer of twice its size, 12 MiB more at 4 MiB. A flush every 512 KiB of input emits
//   the meta-block there (the window stays: matches still reach 2 MiB back), at a cost of a few
//   bytes a flush.
// Quality 6, the default, so stays within 16 MiB in all.
constexpr uint32_t kWindowBits = 21;
constexpr size_t kFlushEvery = 512 << 10;

// The library ends the process itself when its encoder runs out of memory; through this
// allocator the tool's own out-of-memory handling comes first (temporary files removed, "not
// enough memory", the failure status).
void* allocate(void*, size_t n) {
    void* p = std::malloc(n);
    if (!p) {
        if (std::new_handler handler = std::get_new_handler()) handler();
    }
    return p;
}

void release(void*, void* p) { std::free(p); }

}  // namespace

BrotliWriter::BrotliWriter(NamedOutput& out, int quality)
    : state_(BrotliEncoderCreateInstance(allocate, release, nullptr)), out_(out) {
    if (!state_) return;
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN, kWindowBits);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_SIZE_HINT, kFlushEvery);
    // A standard stream, which every brotli decoder reads (a large window is an extension).
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LARGE_WINDOW, BROTLI_FALSE);
}

bool BrotliWriter::failed(const char* reason) { return out_.write_failed(reason); }

// Runs the encoder over `bytes` and writes out everything it has to give.
bool BrotliWriter::run(BrotliEncoderOperation op, const uint8_t* bytes, size_t n) {
    if (!state_) return failed("not enough memory for the brotli encoder");
    for (;;) {
        size_t outLeft = 0;
        if (!BrotliEncoderCompressStream(state_.get(), op, &n, &bytes, &outLeft, nullptr, nullptr)) {
            return failed("the brotli encoder failed");
        }
        size_t got = 0;
        const uint8_t* out = BrotliEncoderTakeOutput(state_.get(), &got);
        if (got > 0 && !out_.file().write(out, got)) return failed(strerror(errno));
        // (A flush, like the processing of input, is done when the input is taken and the output given.)
        const bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_.get()) : n == 0;
        if (done && !BrotliEncoderHasMoreOutput(state_.get())) return true;
    }
}

bool BrotliWriter::write(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const size_t piece = std::min(n, kFlushEvery - sinceFlush_);
        if (!run(BROTLI_OPERATION_PROCESS, bytes, piece)) return false;
        bytes += piece;
        n -= piece;
        sinceFlush_ += piece;
        if (sinceFlush_ == kFlushEvery) {
            if (!run(BROTLI_OPERATION_FLUSH, nullptr, 0)) return false;
            sinceFlush_ = 0;
        }
    }
    return true;
}

bool BrotliWriter::finish() { return run(BROTLI_OPERATION_FINISH, nullptr, 0); }

BrotliExpander::BrotliExpander() : state_(BrotliDecoderCreateInstance(allocate, release, nullptr)) {}

bool BrotliExpander::finish() {
    if (ended_) return true;
    error_ = "the brotli stream is cut short";
    return false;
}
