// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Rebuilding an image: the list is read and checked in full before anything is created; the output
// is sized to the erase range (every block a hole) and the listed blocks are written from the data
// file in order, so the cost follows the data, not the image's size.
#include "blocksieve/blocksieve_rebuild.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "blocksieve/blocksieve_brotli.h"
#include "blocksieve/blocksieve_image.h"
#include "blocksieve/blocksieve_list.h"
#include "blocksieve/blocksieve_outputs.h"

namespace {

// An opened input of the rebuild, with what it is called in messages.
struct RebuildInput {
    const char* what;  // "list file", "data file"
    const char* path;
    UniqueFd fd;
    struct stat st {};

    bool open() {
        fd = open_input(path, &st);
        if (fd.get() < 0) {
            report_failure(std::string("Cannot open ") + what, path, strerror(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            report_failure(std::string("Cannot open ") + what, path, "not a regular file");
            return false;
        }
        return true;
    }
    bool read_failed(const DataReader& reader) const {
        if (reader.failure().kind != ReadFailure::none) {
            report_failure(std::string("Cannot read ") + what, path, reader.failure().text());
        }
        return false;
    }
};

bool read_list(RebuildInput& in, DataReader& reader, ListParser& parser) {
    const uint64_t size = static_cast<uint64_t>(in.st.st_size);
    auto onData = [&](uint64_t, uint8_t* bytes, size_t n) { return parser.feed(reinterpret_cast<char*>(bytes), n); };
    auto onHole = [&](uint64_t, uint64_t) { return parser.feed("", 1); };  // a NUL: not list text
    const bool read = reader.read(in.fd.get(), 0, size, onData, onHole) && reader.check_size(in.fd.get(), size);
    if (!read && reader.failure().kind != ReadFailure::none) return in.read_failed(reader);
    if (read && parser.finish()) return true;
    Failure f = failure("List file", in.path, parser.error());
    f.place = "line " + std::to_string(parser.line());
    report(f);
    return false;
}

// Lays the data file's bytes, in order, over the listed ranges of the output.
class Placer {
public:
    Placer(NamedOutput& out, const TransferList& list, const char* dataPath)
        : out_(out), list_(list), dataPath_(dataPath) {}

    bool put(const uint8_t* bytes, size_t n) { return place(bytes, n); }
    // `n` zero bytes: the output's holes already read as zeros.
    bool skip(uint64_t n) { return place(nullptr, n); }
    bool done() const {
        if (range_ == list_.ranges.size()) return true;
        report_failure("Data file", dataPath_,
                       text_printf("it holds %" PRIu64 " bytes, the list needs %" PRIu64 " (%" PRIu64 " blocks)",
                                   placed_, list_.dataBlocks * BLOCK_SIZE, list_.dataBlocks));
        return false;
    }

private:
    bool place(const uint8_t* bytes, uint64_t n) {
        while (n > 0) {
            if (range_ == list_.ranges.size()) {
                report_failure(
                    "Data file", dataPath_,
                    text_printf("it holds more than the %" PRIu64 " blocks the list needs", list_.dataBlocks));
                return false;
            }
            const BlockRange& r = list_.ranges[range_];
            const uint64_t at = r.start * BLOCK_SIZE + within_, left = (r.end - r.start) * BLOCK_SIZE - within_;
            const uint64_t take = n < left ? n : left;
            if (bytes && !out_.file().write_at(bytes, static_cast<size_t>(take), at)) {
                return out_.write_failed(strerror(errno));
            }
            if (bytes) bytes += take;
            n -= take;
            placed_ += take;
            within_ += take;
            if (take == left) {
                ++range_;
                within_ = 0;
            }
        }
        return true;
    }

    NamedOutput& out_;
    const TransferList& list_;
    const char* dataPath_;
    size_t range_ = 0;     // the range being filled
    uint64_t within_ = 0;  // bytes of it done
    uint64_t placed_ = 0;
};

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool place_plain(RebuildInput& data, DataReader& reader, Placer& placer) {
    const uint64_t size = static_cast<uint64_t>(data.st.st_size);
    auto onData = [&](uint64_t, uint8_t* bytes, size_t n) { return placer.put(bytes, n); };
    auto onHole = [&](uint64_t, uint64_t n) { return placer.skip(n); };
    const bool ok =
        reader.read(data.fd.get(), 0, size, onData, onHole, BLOCK_SIZE) && reader.check_size(data.fd.get(), size);
    return ok ? placer.done() : data.read_failed(reader);
}

bool place_brotli(RebuildInput& data, DataReader& reader, Placer& placer) {
    BrotliExpander expander;
    if (!expander.ok()) {
        report_failure("Cannot read data file", data.path, "not enough memory for the brotli decoder");
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(data.st.st_size);
    bool placing = true;  // false once the placer has stopped (and reported)
    auto put = [&](const uint8_t* bytes, size_t n) { return placing = placer.put(bytes, n); };
    auto onData = [&](uint64_t, uint8_t* bytes, size_t n) { return expander.feed(bytes, n, put); };
    auto onHole = [&](uint64_t, uint64_t n) {
        static const uint8_t zeros[4096] = {};
        for (; n > 0 && placing; n -= n < sizeof zeros ? n : sizeof zeros) {
            if (!expander.feed(zeros, n < sizeof zeros ? n : sizeof zeros, put)) return false;
        }
        return true;
    };
    const bool read = reader.read(data.fd.get(), 0, size, onData, onHole) && reader.check_size(data.fd.get(), size);
    if (!read && reader.failure().kind != ReadFailure::none) return data.read_failed(reader);
    if (!placing) return false;
    if (!read || !expander.finish()) {
        report_failure("Cannot read data file", data.path, expander.error());
        return false;
    }
    return placer.done();
}

}  // namespace

int rebuild_image(const char* listPath, const char* dataPath, const char* imagePath) {
    RebuildInput listIn{"list file", listPath, {}, {}};
    RebuildInput dataIn{"data file", dataPath, {}, {}};
    DataReader reader;
    if (!reader.ok()) {
        report_failure("Cannot read list file", listPath, "not enough memory");
        return 1;
    }
    reader.set_read_ahead(true);  // one large input, read beside the work on it
    ListParser parser;
    if (!listIn.open() || !read_list(listIn, reader, parser) || !dataIn.open()) return 1;
    const TransferList& list = parser.list();
    const bool compressed = ends_with(dataPath, ".br");
    if (!compressed && static_cast<uint64_t>(dataIn.st.st_size) != list.dataBlocks * BLOCK_SIZE) {
        report_failure(
            "Data file", dataPath,
            text_printf("it holds %jd bytes, the list needs %" PRIu64 " (%" PRIu64 " blocks)",
                        static_cast<intmax_t>(dataIn.st.st_size), list.dataBlocks * BLOCK_SIZE, list.dataBlocks));
        return 1;
    }
    NamedOutput out("image", imagePath);
    if (!out.create() || out.is_input(listIn.st, "list file", listPath) ||
        out.is_input(dataIn.st, "data file", dataPath)) {
        return 1;
    }
    if (!out.file().resize(list.totalBlocks * BLOCK_SIZE)) {
        out.write_failed(strerror(errno));
        return 1;
    }
    Placer placer(out, list, dataPath);
    const bool placed = compressed ? place_brotli(dataIn, reader, placer) : place_plain(dataIn, reader, placer);
    if (!placed || !out.commit()) return 1;
    print_block_counts(list.dataBlocks, list.totalBlocks - list.dataBlocks);
    return 0;
}
