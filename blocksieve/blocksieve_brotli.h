// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Brotli streams for the data file: an encoder that compresses the data blocks on their way to the
// output file, and a decoder that expands a compressed data file piece by piece. Both keep their
// memory constant (the encoder's window is 2 MiB, and it emits what it has every 512 KiB of input).
#pragma once

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "blocksieve/blocksieve_outputs.h"
#include "blocksieve/blocksieve_sieve.h"

constexpr int BROTLI_QUALITY_DEFAULT = 6;

// Writes the bytes it is given, brotli-compressed at `quality`, to `out`.
class BrotliWriter final : public ByteSink {
public:
    BrotliWriter(NamedOutput& out, int quality);
    bool write(const uint8_t* bytes, size_t n) override;
    bool finish() override;

private:
    bool run(BrotliEncoderOperation op, const uint8_t* bytes, size_t n);
    bool failed(const char* reason);

    struct Destroy {
        void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
    };
    std::unique_ptr<BrotliEncoderState, Destroy> state_;
    NamedOutput& out_;
    size_t sinceFlush_ = 0;  // input bytes given since the last flush
};

// Expands a brotli stream given in pieces, handing the expanded bytes to a callback.
class BrotliExpander {
public:
    BrotliExpander();
    bool ok() const { return state_ != nullptr; }

    // Feeds compressed bytes; each expanded piece goes to put(bytes, n), which returns false to
    // stop. false on a damaged stream (error() says why), bytes after its end, or a stop.
    template <class Put>
    bool feed(const uint8_t* bytes, size_t n, Put&& put);
    // true when the stream has ended; otherwise error() says it was cut short.
    bool finish();
    const std::string& error() const { return error_; }

private:
    struct Destroy {
        void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
    };
    std::unique_ptr<BrotliDecoderState, Destroy> state_;
    bool ended_ = false;
    std::string error_;
};

template <class Put>
bool BrotliExpander::feed(const uint8_t* bytes, size_t n, Put&& put) {
    for (;;) {
        if (ended_) {
            if (n == 0) return true;
            error_ = "bytes after the end of the brotli stream";
            return false;
        }
        size_t outLeft = 0;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state_.get(), &n, &bytes, &outLeft, nullptr, nullptr);
        if (r == BROTLI_DECODER_RESULT_ERROR) {
            error_ = std::string("damaged brotli stream (") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get())) + ")";
            return false;
        }
        size_t got = 0;
        const uint8_t* out = BrotliDecoderTakeOutput(state_.get(), &got);
        if (got > 0 && !put(out, got)) return false;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) ended_ = !BrotliDecoderHasMoreOutput(state_.get());
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
}
