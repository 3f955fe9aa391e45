// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The delta file's header and index: written from the maker's parts, read back and checked field
// by field, every length against the file before anything is held or used.
#include "image/delta_format.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "base/data_reader.h"
#include "base/le_bytes.h"
#include "base/text.h"
#include "image/openssl_owner.h"
#include "image/voraImage.h"

namespace {

// Header fields, by offset.
constexpr size_t kVersionAt = 8, kChunkAt = 12, kDeltaSizeAt = 16, kNewSizeAt = 24, kMemoryAt = 32, kHeadAt = 40,
                 kManifestAt = 48, kPiecesAt = 56, kChunksAt = 60, kBaseShaAt = 64, kIndexShaAt = 96;
constexpr size_t kHashedHeader = kIndexShaAt;  // the header bytes the index hash covers

// Piece record fields, by offset.
constexpr size_t kKindAt = 0, kEntryAt = 4, kLengthAt = 8, kBaseOffsetAt = 16, kBaseLengthAt = 24, kMapAt = 32,
                 kStreamAt = 40, kBaseEntryAt = 48, kBaseMainAt = 56, kBaseSubAt = 88, kPieceReservedAt = 120;

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_saturating(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t chunks_for(uint64_t bodySize) { return (bodySize + kDeltaChunkSize - 1) / kDeltaChunkSize; }

std::optional<Sha256> sha_of_hex(const std::string& hex) {
    const std::optional<std::string> bytes = hex_bytes(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Sha256 sha;
    std::memcpy(sha.data(), bytes->data(), 32);
    return sha;
}

std::string entry_what(const ManifestCheck& r) {
    return "entry " + std::to_string(r.entry) + " [" + shown(r.mainType) + ", " + shown(r.subType) + "]";
}

// A type field of a piece record: NUL-padded, nothing after the first NUL.
bool read_type(const uint8_t* field, std::string* out) {
    const char* text = reinterpret_cast<const char*>(field);
    const size_t n = strnlen(text, VORA_TYPE_LEN);
    if (std::any_of(field + n, field + VORA_TYPE_LEN, [](uint8_t b) { return b != 0; })) return false;
    out->assign(text, n);
    return true;
}

void write_type(uint8_t* field, const std::string& type) {
    std::memcpy(field, type.data(), std::min(type.size(), VORA_TYPE_LEN));
}

// The regions that lie after the table, keyed by offset, from the entry and gap records.
bool spans_and_gaps(const std::vector<ManifestCheck>& records, std::map<uint64_t, DeltaRegion>* after,
                    std::string* error) {
    for (const ManifestCheck& r : records) {
        if ((r.kind != "entry" && r.kind != "gap") || r.size == 0) continue;
        const std::optional<Sha256> sha = sha_of_hex(r.sha256);
        if (!sha) {
            *error = "the manifest's record of " + r.what + " has no SHA-256";
            return false;
        }
        DeltaRegion region{r.offset, r.size, *sha, r.kind == "entry" ? r.entry : kDeltaNoEntry,
                           r.kind == "entry" ? entry_what(r) : "gap at " + std::to_string(r.offset)};
        const auto [at, added] = after->try_emplace(r.offset, region);
        // Entries that share their data name one span, with one hash.
        if (!added && (at->second.size != r.size || at->second.sha256 != *sha || r.kind == "gap")) {
            *error = "the data of " + region.what + " overlaps " + at->second.what;
            return false;
        }
    }
    return true;
}

}  // namespace

uint64_t DeltaHeader::index_size() const {
    return add_saturating(add_saturating(headLength, manifestLength),
                          add_saturating(mul_saturating(pieceCount, kDeltaPieceSize), mul_saturating(chunkCount, 32)));
}

Sha256 sha256_of(const void* data, size_t n) {
    Sha256 sha{};
    unsigned int length = 0;
    EVP_Digest(data, n, sha.data(), &length, EVP_sha256(), nullptr);
    return sha;
}

std::string sha_text(const Sha256& sha) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
}

bool delta_regions(const std::vector<ManifestCheck>& records, uint64_t imageSize, std::vector<DeltaRegion>* regions,
                   std::string* error) {
    const ManifestCheck* image = nullptr;
    const ManifestCheck* header = nullptr;
    const ManifestCheck* table = nullptr;
    for (const ManifestCheck& r : records) {
        if (r.kind == "image") image = &r;
        if (r.kind == "header") header = &r;
        if (r.kind == "table") table = &r;
    }
    if (!image || !header || !table || image->size != imageSize || header->offset != 0 ||
        header->size != VORA_HEADER_SIZE || table->offset != VORA_HEADER_SIZE) {
        *error = "the manifest does not describe an image of " + std::to_string(imageSize) + " bytes";
        return false;
    }
    std::map<uint64_t, DeltaRegion> after;
    if (!spans_and_gaps(records, &after, error)) return false;
    regions->clear();
    for (const ManifestCheck* r : {header, table}) {
        const std::optional<Sha256> sha = sha_of_hex(r->sha256);
        if (!sha) {
            *error = "the manifest's record of the " + r->kind + " has no SHA-256";
            return false;
        }
        regions->push_back({r->offset, r->size, *sha, kDeltaNoEntry, r == header ? "header" : "item table"});
    }
    uint64_t at = add_saturating(table->offset, table->size);
    for (auto& [offset, region] : after) {
        if (offset != at) {
            *error = offset < at ? "the data of " + region.what + " overlaps what comes before it"
                                 : "the manifest leaves bytes " + std::to_string(at) + " to " + std::to_string(offset) +
                                       " uncovered";
            return false;
        }
        at = add_saturating(offset, region.size);
        regions->push_back(std::move(region));
    }
    if (at != imageSize) {
        *error = "the manifest's records end at " + std::to_string(at) + ", not at the image's end";
        return false;
    }
    return true;
}

bool delta_read_header(const uint8_t* b, uint64_t fileSize, DeltaHeader* h, std::string* error) {
    if (fileSize < kDeltaHeaderSize || std::memcmp(b, kDeltaMagic, sizeof kDeltaMagic) != 0) {
        *error = "not a delta (it does not begin with \"FWDELTA1\")";
        return false;
    }
    if (le_get32(b + kVersionAt) != kDeltaVersion || le_get32(b + kChunkAt) != kDeltaChunkSize) {
        *error = "version " + std::to_string(le_get32(b + kVersionAt)) + " with chunks of " +
                 std::to_string(le_get32(b + kChunkAt)) + " bytes (this fwpack reads version 1, chunks of 1 MiB)";
        return false;
    }
    h->deltaSize = le_get64(b + kDeltaSizeAt);
    h->newSize = le_get64(b + kNewSizeAt);
    h->memory = le_get64(b + kMemoryAt);
    h->headLength = le_get64(b + kHeadAt);
    h->manifestLength = le_get64(b + kManifestAt);
    h->pieceCount = le_get32(b + kPiecesAt);
    h->chunkCount = le_get32(b + kChunksAt);
    std::memcpy(h->baseManifest.data(), b + kBaseShaAt, 32);
    std::memcpy(h->indexSha.data(), b + kIndexShaAt, 32);
    if (h->deltaSize != fileSize) {
        *error = "cut short or extended: the file has " + std::to_string(fileSize) + " bytes, its header says " +
                 std::to_string(h->deltaSize);
        return false;
    }
    if (h->index_size() > fileSize - kDeltaHeaderSize) {
        *error = "its index of " + std::to_string(h->index_size()) + " bytes runs past the end of the file";
        return false;
    }
    return true;
}

bool delta_index_sha(int fd, const uint8_t* headerBytes, const DeltaHeader& header, Sha256* sha, std::string* error) {
    EvpMdCtx ctx(EVP_MD_CTX_new());
    DataReader reader;
    if (!ctx || !reader.ok() || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), headerBytes, kHashedHeader) != 1) {
        *error = "SHA-256 failed (" + openssl_error("not enough memory") + ")";
        return false;
    }
    static const uint8_t kZeros[64 << 10] = {};
    const uint64_t end = kDeltaHeaderSize + header.index_size();
    const bool read = reader.read(
        fd, kDeltaHeaderSize, end,
        [&](uint64_t, const uint8_t* data, size_t n) { return EVP_DigestUpdate(ctx.get(), data, n) == 1; },
        [&](uint64_t, uint64_t n) {
            for (; n > 0; n -= std::min<uint64_t>(n, sizeof kZeros))
                if (EVP_DigestUpdate(ctx.get(), kZeros, std::min<uint64_t>(n, sizeof kZeros)) != 1) return false;
            return true;
        });
    unsigned int length = 0;
    if (read && EVP_DigestFinal_ex(ctx.get(), sha->data(), &length) == 1) return true;
    *error = read ? "SHA-256 failed (" + openssl_error() + ")" : reader.failure().text();
    return false;
}

bool delta_over_memory(const DeltaHeader& header, uint64_t memoryCap, std::string* reason) {
    const uint64_t need = add_saturating(header.memory, header.index_size());
    if (need <= memoryCap) return false;
    *reason = "it needs " + std::to_string(need) + " bytes of memory to apply, more than the " +
              std::to_string(memoryCap) + " allowed";
    return true;
}

namespace {

bool read_piece(const uint8_t* p, DeltaPiece* piece, std::string* error) {
    const uint32_t kind = le_get32(p + kKindAt);
    piece->kind = static_cast<PieceKind>(kind);
    piece->entry = le_get32(p + kEntryAt);
    piece->length = le_get64(p + kLengthAt);
    piece->baseOffset = le_get64(p + kBaseOffsetAt);
    piece->baseLength = le_get64(p + kBaseLengthAt);
    piece->mapStreamLength = le_get64(p + kMapAt);
    piece->streamLength = le_get64(p + kStreamAt);
    piece->baseEntry = le_get32(p + kBaseEntryAt);
    const bool reservedZero = le_get32(p + kBaseEntryAt + 4) == 0 && le_get64(p + kPieceReservedAt) == 0;
    const bool types = read_type(p + kBaseMainAt, &piece->baseMain) && read_type(p + kBaseSubAt, &piece->baseSub);
    bool sound = reservedZero && types && kind >= 1 && kind <= 3 &&
                 add_saturating(piece->baseOffset, piece->baseLength) != UINT64_MAX;
    if (piece->kind == PieceKind::copy) {
        sound = sound && piece->baseLength == piece->length && piece->streamLength == 0 && piece->mapStreamLength == 0;
    } else {
        const bool based = piece->baseLength != 0;
        sound = sound && piece->streamLength > piece->mapStreamLength && (based || piece->mapStreamLength == 0) &&
                (based || piece->baseEntry == kDeltaNoEntry) && (based || piece->kind != PieceKind::matched);
    }
    if (!sound) *error = "a piece record that is not one";
    return sound;
}

// The index after its hash matched: its parts in order, each checked against the header.
bool parse_index(const DeltaHeader& h, std::string_view bytes, DeltaIndex* index, std::string* error) {
    index->header = h;
    if (h.headLength < VORA_HEADER_SIZE || (h.headLength - VORA_HEADER_SIZE) % VORA_ITEM_SIZE != 0 ||
        h.headLength > h.newSize) {
        *error = "the new image's header and table of " + std::to_string(h.headLength) + " bytes are not one";
        return false;
    }
    index->head.assign(bytes.substr(0, h.headLength));
    index->manifest.assign(bytes.substr(h.headLength, h.manifestLength));
    std::vector<ManifestCheck> records;
    if (!manifest_records(index->manifest, &records, error) ||
        !delta_regions(records, h.newSize, &index->regions, error)) {
        *error = "the new image's manifest: " + *error;
        return false;
    }
    if (index->regions[1].size != h.headLength - VORA_HEADER_SIZE || index->regions.size() != 2 + h.pieceCount) {
        *error = "its pieces are not the regions of the new image's manifest";
        return false;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + h.headLength + h.manifestLength;
    uint64_t newAt = h.headLength, streamAt = 0;
    for (uint32_t i = 0; i < h.pieceCount; ++i, p += kDeltaPieceSize) {
        DeltaPiece piece;
        if (!read_piece(p, &piece, error)) return false;
        const DeltaRegion& region = index->regions[2 + i];
        if (region.offset != newAt || region.size != piece.length || region.entry != piece.entry) {
            *error = "piece " + std::to_string(i) + " is not the region of " + region.what;
            return false;
        }
        piece.newOffset = newAt;
        piece.streamOffset = streamAt;
        newAt += piece.length;
        streamAt = add_saturating(streamAt, piece.streamLength);
        index->pieces.push_back(std::move(piece));
    }
    index->bodySize = streamAt;
    if (add_saturating(kDeltaHeaderSize + h.index_size(), streamAt) != h.deltaSize ||
        chunks_for(streamAt) != h.chunkCount) {
        *error = "its pieces' streams are not the body of the file";
        return false;
    }
    for (uint32_t i = 0; i < h.chunkCount; ++i, p += 32) {
        Sha256 sha;
        std::memcpy(sha.data(), p, 32);
        index->chunkSha.push_back(sha);
    }
    return true;
}

}  // namespace

bool delta_read_index(const uint8_t* headerBytes, const DeltaHeader& header, std::string_view indexBytes,
                      DeltaIndex* index, std::string* error) {
    if (indexBytes.size() != header.index_size()) {
        *error = "its index is cut short";
        return false;
    }
    EvpMdCtx ctx(EVP_MD_CTX_new());
    Sha256 sha{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), headerBytes, kHashedHeader) != 1 ||
        EVP_DigestUpdate(ctx.get(), indexBytes.data(), indexBytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), sha.data(), &length) != 1) {
        *error = "SHA-256 failed (" + openssl_error("not enough memory") + ")";
        return false;
    }
    if (sha != header.indexSha) {
        *error = "its header or index does not match its SHA-256";
        return false;
    }
    return parse_index(header, indexBytes, index, error);
}

std::string delta_header_and_index(const DeltaParts& parts, std::string_view body) {
    DeltaHeader h;
    h.newSize = parts.newSize;
    h.memory = parts.memory;
    h.headLength = parts.head.size();
    h.manifestLength = parts.manifest.size();
    h.pieceCount = static_cast<uint32_t>(parts.pieces.size());
    h.chunkCount = static_cast<uint32_t>(chunks_for(body.size()));
    std::string index = parts.head + parts.manifest;
    for (const DeltaPiece& piece : parts.pieces) {
        uint8_t r[kDeltaPieceSize] = {};
        le_put32(r + kKindAt, static_cast<uint32_t>(piece.kind));
        le_put32(r + kEntryAt, piece.entry);
        le_put64(r + kLengthAt, piece.length);
        le_put64(r + kBaseOffsetAt, piece.baseOffset);
        le_put64(r + kBaseLengthAt, piece.baseLength);
        le_put64(r + kMapAt, piece.mapStreamLength);
        le_put64(r + kStreamAt, piece.streamLength);
        le_put32(r + kBaseEntryAt, piece.baseEntry);
        write_type(r + kBaseMainAt, piece.baseMain);
        write_type(r + kBaseSubAt, piece.baseSub);
        index.append(reinterpret_cast<const char*>(r), sizeof r);
    }
    for (uint64_t at = 0; at < body.size(); at += kDeltaChunkSize) {
        const Sha256 sha = sha256_of(body.data() + at, std::min<uint64_t>(kDeltaChunkSize, body.size() - at));
        index.append(reinterpret_cast<const char*>(sha.data()), sha.size());
    }
    uint8_t b[kDeltaHeaderSize] = {};
    std::memcpy(b, kDeltaMagic, sizeof kDeltaMagic);
    le_put32(b + kVersionAt, kDeltaVersion);
    le_put32(b + kChunkAt, kDeltaChunkSize);
    le_put64(b + kDeltaSizeAt, kDeltaHeaderSize + index.size() + body.size());
    le_put64(b + kNewSizeAt, h.newSize);
    le_put64(b + kMemoryAt, h.memory);
    le_put64(b + kHeadAt, h.headLength);
    le_put64(b + kManifestAt, h.manifestLength);
    le_put32(b + kPiecesAt, h.pieceCount);
    le_put32(b + kChunksAt, h.chunkCount);
    std::memcpy(b + kBaseShaAt, parts.baseManifest.data(), 32);
    std::string hashed(reinterpret_cast<const char*>(b), kHashedHeader);
    const Sha256 indexSha = sha256_of((hashed + index).data(), kHashedHeader + index.size());
    std::memcpy(b + kIndexShaAt, indexSha.data(), 32);
    return std::string(reinterpret_cast<const char*>(b), sizeof b) + index;
}
