// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// -l of a delta: what each item of the new image is made from (kept, patched or whole), after the
// delta has passed its checks, as lines or as one JSON document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/data_reader.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fwpack/delta.h"
#include "image/voraImage.h"

namespace {

// One row: an entry of the new image and the piece that makes its data.
struct Row {
    _VoraFirmwareItem_s entry{};
    const char* method = "whole";
    uint64_t stored = 0;
    std::string from = "-";  // what it is made from
    const DeltaPiece* piece = nullptr;
    int64_t shares = -1;  // the entry whose piece makes its data
};

const char* method_of(const DeltaPiece& p) {
    return p.kind == PieceKind::copy ? "kept" : p.baseLength ? "patched" : "whole";
}

std::string base_name(const DeltaPiece& p) {
    return "base entry " + std::to_string(p.baseEntry) + " [" + shown(p.baseMain) + ", " + shown(p.baseSub) + "]";
}

std::vector<Row> rows_of(const DeltaIndex& index) {
    std::unordered_map<uint32_t, const DeltaPiece*> byEntry;
    std::unordered_map<uint64_t, const DeltaPiece*> byOffset;
    for (const DeltaPiece& p : index.pieces) {
        if (p.entry == kDeltaNoEntry) continue;
        byEntry.emplace(p.entry, &p);
        byOffset.emplace(p.newOffset, &p);
    }
    std::vector<Row> rows;
    const uint8_t* table = reinterpret_cast<const uint8_t*>(index.head.data()) + VORA_HEADER_SIZE;
    const size_t count = (index.head.size() - VORA_HEADER_SIZE) / VORA_ITEM_SIZE;
    for (size_t i = 0; i < count; ++i) {
        Row row;
        vora_item_load(&row.entry, table + i * VORA_ITEM_SIZE);
        if (const auto own = byEntry.find(static_cast<uint32_t>(i)); own != byEntry.end()) {
            row.piece = own->second;
        } else if (const auto shared = byOffset.find(row.entry.dataOffset);
                   row.entry.itemSize && shared != byOffset.end() && shared->second->length == row.entry.itemSize) {
            row.piece = shared->second;
        }
        if (row.piece) {
            row.method = method_of(*row.piece);
            if (row.piece->entry == i) {
                row.stored = row.piece->streamLength;
                if (row.piece->baseEntry != kDeltaNoEntry) row.from = base_name(*row.piece);
            } else {
                row.shares = row.piece->entry;
                row.from = "the data of entry " + std::to_string(row.piece->entry);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The pieces of the gaps, together.
struct Gaps {
    uint64_t count = 0, bytes = 0, stored = 0;
};

Gaps gaps_of(const DeltaIndex& index) {
    Gaps g;
    for (const DeltaPiece& p : index.pieces) {
        if (p.entry != kDeltaNoEntry) continue;
        ++g.count;
        g.bytes += p.length;
        g.stored += p.streamLength;
    }
    return g;
}

void print_text(const DeltaFile& delta, const std::vector<Row>& rows) {
    const DeltaIndex& index = delta.index();
    const DeltaHeader& h = index.header;
    std::printf("delta %s: makes an image of %" PRIu64 " bytes from the base with manifest sha256 %s; %" PRIu64
                " bytes, %" PRIu64 " bytes of memory to apply\n",
                shown(delta.path()).c_str(), h.newSize, sha_text(h.baseManifest).c_str(), h.deltaSize, h.memory);
    size_t mainWidth = 9, subWidth = 8, sizeWidth = 4, storedWidth = 6;
    for (const Row& r : rows) {
        mainWidth = std::max(mainWidth, shown_text(type_text(r.entry.mainType)).width);
        subWidth = std::max(subWidth, shown_text(type_text(r.entry.subType)).width);
        sizeWidth = std::max(sizeWidth, std::to_string(r.entry.itemSize).size());
        storedWidth = std::max(storedWidth, std::to_string(r.stored).size());
    }
    const auto pad = [](const ShownText& t, size_t width) {
        return t.text + std::string(width - std::min(width, t.width), ' ');
    };
    std::printf("ID  %s  %s  %*s  %-7s  %*s  FROM\n", pad({"MAIN TYPE", 9}, mainWidth).c_str(),
                pad({"SUB TYPE", 8}, subWidth).c_str(), static_cast<int>(sizeWidth), "SIZE", "MADE",
                static_cast<int>(storedWidth), "STORED");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("%2zu  %s  %s  %*" PRIu64 "  %-7s  %*" PRIu64 "  %s\n", i,
                    pad(shown_text(type_text(r.entry.mainType)), mainWidth).c_str(),
                    pad(shown_text(type_text(r.entry.subType)), subWidth).c_str(), static_cast<int>(sizeWidth),
                    r.entry.itemSize, r.method, static_cast<int>(storedWidth), r.stored, r.from.c_str());
    }
    const Gaps g = gaps_of(index);
    std::printf("%zu item%s; header and table %zu bytes; %" PRIu64 " gap%s of %" PRIu64 " bytes, %" PRIu64 " stored\n",
                rows.size(), rows.size() == 1 ? "" : "s", index.head.size(), g.count, g.count == 1 ? "" : "s", g.bytes,
                g.stored);
}

void print_json(const DeltaFile& delta, const std::vector<Row>& rows) {
    const DeltaIndex& index = delta.index();
    const DeltaHeader& h = index.header;
    std::printf("{\n  \"delta\": {\"size\": %" PRIu64 ", \"image_size\": %" PRIu64 ", \"memory\": %" PRIu64
                ", \"base_manifest_sha256\": \"%s\"},\n  \"items\": [%s",
                h.deltaSize, h.newSize, h.memory, sha_text(h.baseManifest).c_str(), rows.empty() ? "" : "\n");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const bool based = r.piece && r.shares < 0 && r.piece->baseEntry != kDeltaNoEntry;
        std::printf("    {\"id\": %zu, \"main_type\": %s, \"sub_type\": %s, \"size\": %" PRIu64
                    ", \"method\": \"%s\", \"stored\": %" PRIu64
                    ", \"base_entry\": %s, \"base_main_type\": %s, "
                    "\"base_sub_type\": %s, \"shares_data_with\": %s}%s\n",
                    i, json_text(type_text(r.entry.mainType)).c_str(), json_text(type_text(r.entry.subType)).c_str(),
                    r.entry.itemSize, r.method, r.stored, based ? std::to_string(r.piece->baseEntry).c_str() : "null",
                    based ? json_text(r.piece->baseMain).c_str() : "null",
                    based ? json_text(r.piece->baseSub).c_str() : "null",
                    r.shares >= 0 ? std::to_string(r.shares).c_str() : "null", i + 1 == rows.size() ? "" : ",");
    }
    const Gaps g = gaps_of(index);
    std::printf("%s],\n  \"gaps\": {\"count\": %" PRIu64 ", \"size\": %" PRIu64 ", \"stored\": %" PRIu64 "}\n}\n",
                rows.empty() ? "" : "  ", g.count, g.bytes, g.stored);
}

}  // namespace

bool is_delta_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    char magic[sizeof kDeltaMagic];
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           pread_full(fd.get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           std::memcmp(magic, kDeltaMagic, sizeof magic) == 0;
}

int delta_list(const char* path, bool json) {
    DeltaFile delta;
    // Listing holds the index only; the memory a build needs is what --apply-delta caps.
    if (const int status = delta.open(path, UINT64_MAX)) return status;
    if (const int status = delta.check_body()) return status;
    const std::vector<Row> rows = rows_of(delta.index());
    if (json) {
        print_json(delta, rows);
    } else {
        print_text(delta, rows);
    }
    return flush_stdout() ? 0 : 255;
}
