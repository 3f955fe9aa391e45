// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The brotli encoder and decoder wrapped for blocksieve's data files.
#include "blocksieve/blocksieve_brotli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A window of 2 MiB keeps the encoder's memory (about 10 MiB at quality 6) within the tool's
// budget; on firmware images it compresses within a few thousandths of brotli's default window.
constexpr uint32_t kWindowBits = 21;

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
        const bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_.get()) : n == 0;
        if (done && !BrotliEncoderHasMoreOutput(state_.get())) return true;
    }
}

bool BrotliWriter::write(const uint8_t* bytes, size_t n) { return run(BROTLI_OPERATION_PROCESS, bytes, n); }

bool BrotliWriter::finish() { return run(BROTLI_OPERATION_FINISH, nullptr, 0); }

BrotliExpander::BrotliExpander() : state_(BrotliDecoderCreateInstance(allocate, release, nullptr)) {}

bool BrotliExpander::finish() {
    if (ended_) return true;
    error_ = "the brotli stream is cut short";
    return false;
}
