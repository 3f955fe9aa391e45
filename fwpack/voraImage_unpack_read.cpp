// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The one read of a whole image that -d and -x write their outputs from: the seal's checksum over
// exactly the bytes handed out, and those bytes handed to the stretches of the items as they pass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/progress.h"
#include "base/report.h"
#include "fwpack/voraImage_unpack.h"
#include "image/image_file.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

namespace {

// The header and the table as they were read, in their on-disk bytes.
std::vector<uint8_t> known_bytes(const ImageFile& image) {
    const ItemTable& t = image.table();
    std::vector<uint8_t> bytes(VORA_HEADER_SIZE + size_t{t.size()} * VORA_ITEM_SIZE);
    vora_header_store(&image.header(), bytes.data());
    for (uint32_t i = 0; i < t.size(); ++i)
        vora_item_store(&t[i], bytes.data() + VORA_HEADER_SIZE + i * VORA_ITEM_SIZE);
    return bytes;
}

// One read of an image: the checksum, the bytes read compared with those read before, and the
// spans handed their pieces, each piece once to every span it falls in.
class SealedReader {
public:
    SealedReader(const ImageFile& image, const std::vector<Span>& spans, SpanSink& sink, std::vector<uint32_t>* crcs)
        : known_(known_bytes(image)), crcFrom_(image.header().crcOffset), spans_(spans), sink_(sink), crcs_(crcs) {
        order_.resize(spans.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return spans[a].begin < spans[b].begin; });
        if (crcs_) crcs_->assign(spans.size(), CRC_INIT);
    }

    // The bytes [at, at + n) of the file (null: a hole). The spans begun before get their part
    // first; then each span that begins here is begun, given its part and, when it ends here,
    // ended before the next is begun, so that spans apart are never open together.
    void piece(uint64_t at, const uint8_t* bytes, uint64_t n) {
        progress_add(n);
        compare(at, bytes, n);
        if (at + n > crcFrom_) {
            const uint64_t skip = crcFrom_ > at ? crcFrom_ - at : 0;
            crc_ = sum(crc_, bytes ? bytes + skip : nullptr, n - skip);
        }
        std::erase_if(active_, [&](size_t i) { return !feed(i, at, bytes, n); });
        while (next_ < order_.size() && spans_[order_[next_]].begin < at + n) {
            const size_t i = order_[next_++];
            sink_.begin(i);
            if (feed(i, at, bytes, n)) active_.push_back(i);
        }
    }
    // After the last piece: the spans begun are ended, and those that begin at the end of the file
    // (empty ones) begun and ended.
    void finish() {
        for (const size_t i : active_) sink_.end(i);
        active_.clear();
        for (; next_ < order_.size(); ++next_) {
            sink_.begin(order_[next_]);
            sink_.end(order_[next_]);
        }
    }

    uint32_t crc() const { return crc_; }
    bool same() const { return same_; }

private:
    // Hands span `i` its part of the piece, and ends it when it ends within; whether it goes on.
    bool feed(size_t i, uint64_t at, const uint8_t* bytes, uint64_t n) {
        const Span& s = spans_[i];
        const uint64_t from = std::max(at, s.begin), to = std::min(at + n, s.end);
        if (to > from) {
            const uint8_t* p = bytes ? bytes + (from - at) : nullptr;
            sink_.piece(i, from - s.begin, p, to - from);
            if (crcs_) (*crcs_)[i] = sum((*crcs_)[i], p, to - from);
        }
        if (s.end > at + n) return true;
        sink_.end(i);
        return false;
    }
    static uint32_t sum(uint32_t reg, const uint8_t* bytes, uint64_t n) {
        return bytes ? crc32(reg, bytes, static_cast<size_t>(n)) : crc32_zeros(reg, n);
    }
    void compare(uint64_t at, const uint8_t* bytes, uint64_t n) {
        if (at >= known_.size()) return;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, known_.size() - at));
        const uint8_t* want = known_.data() + at;
        if (bytes) {
            same_ = same_ && std::memcmp(bytes, want, k) == 0;
        } else {
            same_ = same_ && std::all_of(want, want + k, [](uint8_t b) { return b == 0; });
        }
    }

    const std::vector<uint8_t> known_;
    const uint64_t crcFrom_;
    const std::vector<Span>& spans_;
    SpanSink& sink_;
    std::vector<uint32_t>* crcs_;
    std::vector<size_t> order_;   // of the spans, by where they begin
    size_t next_ = 0;             // in order_: the first span not begun
    std::vector<size_t> active_;  // begun, not ended
    uint32_t crc_ = CRC_INIT;
    bool same_ = true;
};

}  // namespace

ImageCheck read_sealed(DataReader& reader, const ImageFile& image, const std::vector<Span>& spans, SpanSink& sink,
                       std::vector<uint32_t>* spanCrcs) {
    ImageCheck c;
    c.headerRead = true;
    c.stored = image.header().crc;
    c.failure = magic_fault(image.header(), image.path());
    if (c.failure) return c;
    SealedReader sealed(image, spans, sink, spanCrcs);
    const int fd = image.fd();
    const uint64_t size = image.file_size();
    const bool read = reader.read(
        fd, 0, size,
        [&](uint64_t at, const uint8_t* bytes, size_t n) {
            sealed.piece(at, bytes, n);
            return true;
        },
        [&](uint64_t at, uint64_t n) {
            sealed.piece(at, nullptr, n);
            return true;
        });
    if (!read || !reader.check_size(fd, size)) {
        c.failure = failure("cannot read image", image.path(), reader.failure().text());
        return c;
    }
    sealed.finish();
    if (!sealed.same()) {
        c.failure = failure("cannot read image", image.path(), "it changed while it was read");
        return c;
    }
    c.computed = sealed.crc();
    checksum_verdict(&c, image.header(), image.path(), true, size);
    return c;
}
