// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The conversion: input checks, outputs created and checked against each other and the input, the
// sieve run over the image, the list written, the pair committed, the counts printed.
#include "blocksieve/blocksieve_convert.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "blocksieve/blocksieve_brotli.h"
#include "blocksieve/blocksieve_image.h"
#include "blocksieve/blocksieve_list.h"
#include "blocksieve/blocksieve_outputs.h"
#include "blocksieve/blocksieve_sieve.h"

namespace {

// The data blocks written as they are.
class PlainWriter final : public ByteSink {
public:
    explicit PlainWriter(NamedOutput& out) : out_(out) {}
    bool write(const uint8_t* bytes, size_t n) override {
        return out_.file().write(bytes, n) || out_.write_failed(strerror(errno));
    }
    bool finish() override { return true; }

private:
    NamedOutput& out_;
};

bool create_outputs(NamedOutput& data, NamedOutput& list, const InputImage& in, const char* rawPath) {
    return data.create() && list.create() && !data.same_as(list) &&
           !data.is_input(in.identity(), "raw image file", rawPath) &&
           !list.is_input(in.identity(), "raw image file", rawPath);
}

bool write_list(NamedOutput& list, const Sieve& sieve) {
    auto put = [&](const char* text, size_t n) {
        return list.file().write(text, n) || list.write_failed(strerror(errno));
    };
    return write_transfer_list(sieve.data_blocks(), sieve.total_blocks(), sieve.runs(), put);
}

}  // namespace

int convert_image(const char* rawPath, const char* dataPath, const char* listPath, int brotliQuality) {
    InputImage in;
    if (!in.open(rawPath) || !in.check_magic()) return 1;
    NamedOutput data("data", dataPath), list("list", listPath);
    if (!create_outputs(data, list, in, rawPath)) return 1;
    DataReader reader;
    if (!reader.ok()) {
        report_failure("Cannot read raw image file", rawPath, "not enough memory");
        return 1;
    }
    reader.set_read_ahead(true);  // one large input, read beside the work on it
    PlainWriter plain(data);
    std::unique_ptr<BrotliWriter> compressed;
    if (brotliQuality >= 0) compressed = std::make_unique<BrotliWriter>(data, brotliQuality);
    ByteSink& sink = compressed ? static_cast<ByteSink&>(*compressed) : plain;
    Sieve sieve(sink);
    if (!in.stream(sieve, reader) || !sink.finish() || !write_list(list, sieve) || !commit_pair(data, list)) return 1;
    if (sieve.trailing() > 0) {
        report_failure(
            "Raw image file", rawPath,
            text_printf("%" PRIu64 " bytes after the last whole block are not in the outputs", sieve.trailing()));
    }
    print_block_counts(sieve.data_blocks(), sieve.zero_blocks());
    return 0;
}
