// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --delta: a delta of a new image against a base image. Each region of the new image (every
// distinct item span and every gap) becomes the cheapest piece: the same data as a base item
// (by SHA-256: a copy, nothing stored), a build against the base item of the same types, or a
// build on its own. Every built piece is built again here and compared with the new image's
// manifest before the delta is written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/data_reader.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/work_pool.h"
#include "fwpack/delta.h"
#include "fwpack/voraImage_unpack.h"
#include "image/image_file.h"
#include "image/manifest.h"
#include "image/voraImage.h"

namespace {

int fail(std::string_view subject, std::string_view path, std::string_view reason) {
    report_failure(subject, path, reason);
    return 255;
}

// One image read for the delta: open, its status, its manifest and the manifest's records.
struct Input {
    const char* path = "";
    ImageFile file;
    struct stat st {};
    std::string manifest;
    std::vector<ManifestCheck> records;
    int fd() const { return file.fd(); }
};

bool read_input(Input* in, const char* path, WorkPool& pool) {
    in->path = path;
    if (Failure f = in->file.open(path)) {
        report(f);
        return false;
    }
    in->st = in->file.status();
    std::string error;
    progress_start("reading", static_cast<uint64_t>(in->st.st_size));
    const bool made =
        make_manifest(in->fd(), pool, &in->manifest, &error) && manifest_records(in->manifest, &in->records, &error);
    progress_finish();
    if (!made) fail("cannot make the manifest of image", path, error);
    return made;
}

struct Make {
    Input base, image;
    const char* deltaPath = "";
    uint64_t budget = kDeltaMemoryDefault;
    std::map<uint32_t, const ManifestCheck*> newEntries;                              // by position
    std::map<std::string, const ManifestCheck*> baseBySha;                            // first entry with that data
    std::map<std::pair<std::string, std::string>, const ManifestCheck*> baseByTypes;  // first of the pair
    std::vector<DeltaRegion> regions;
    BlockIndex earlier;  // the blocks of the regions made so far, by their offsets in the new image
    DeltaParts parts;
    std::string body;
    size_t kept = 0, patched = 0, whole = 0;
    uint64_t deltaSize = 0;
};

void index_entries(Make* m) {
    for (const ManifestCheck& r : m->image.records)
        if (r.kind == "entry") m->newEntries.emplace(r.entry, &r);
    for (const ManifestCheck& r : m->base.records) {
        if (r.kind != "entry" || r.size == 0) continue;
        m->baseBySha.try_emplace(r.sha256, &r);
        m->baseByTypes.try_emplace({r.mainType, r.subType}, &r);
    }
}

// Builds the piece again from its stream and compares what it makes with the region's hash.
bool builds_again(const Make& m, const DeltaPiece& piece, const std::string& stream, uint64_t memory,
                  const DeltaRegion& region) {
    const StreamOpener open = [&](uint64_t at, uint64_t length) -> StreamInput {
        const std::string_view part = std::string_view(stream).substr(std::min<uint64_t>(at, stream.size()), length);
        bool given = false;
        return [part, given](const uint8_t** data, size_t* n, PieceError*) mutable {
            *data = reinterpret_cast<const uint8_t*>(part.data());
            *n = given ? 0 : part.size();
            given = true;
            return true;
        };
    };
    HashingSink sink(nullptr, 0, piece.length);
    PieceError error;
    return build_piece(piece, memory, m.base.fd(), m.image.fd(), open, sink, &error) && sink.at() == piece.length &&
           sink.digest() == region.sha256;
}

struct Candidate {
    DeltaPiece piece;
    std::string stream;
    uint64_t memory = 0;
};

// A build piece of the region, against `from` (a base entry) or on its own.
bool make_candidate(const Make& m, const DeltaRegion& region, const ManifestCheck* from, Candidate* c,
                    std::string* error) {
    BuildRequest request;
    request.newFd = m.image.fd();
    request.newOffset = region.offset;
    request.length = region.size;
    request.memoryBudget = m.budget;
    request.earlier = &m.earlier;
    if (from) {
        request.baseFd = m.base.fd();
        request.baseOffset = from->offset;
        request.baseLength = from->size;
    }
    BuiltPiece built;
    if (!make_build_piece(request, &built, error)) return false;
    c->piece.kind = built.kind;
    c->piece.entry = region.entry;
    c->piece.length = region.size;
    c->piece.newOffset = region.offset;
    if (from) {
        c->piece.baseOffset = from->offset;
        c->piece.baseLength = from->size;
        c->piece.baseEntry = from->entry;
        c->piece.baseMain = from->mainType;
        c->piece.baseSub = from->subType;
    }
    c->piece.mapStreamLength = built.mapStreamLength;
    c->piece.streamLength = built.stream.size();
    c->stream = std::move(built.stream);
    c->memory = built.memory;
    return true;
}

// The cheapest build of an item or gap that no base item holds whole: against the base item of
// its types, and on its own too when that stores more than a quarter of its size (or there is no
// such item); the one that builds again and stores less.
int choose_build(Make* m, const DeltaRegion& region, const ManifestCheck* from, Candidate* chosen) {
    std::string error;
    Candidate patch, alone;
    const bool patchMade = from && make_candidate(*m, region, from, &patch, &error);
    if (from && !patchMade) return fail("cannot make a delta of image", m->image.path, error);
    const bool patchBuilds = patchMade && builds_again(*m, patch.piece, patch.stream, patch.memory, region);
    if (patchBuilds && patch.stream.size() <= region.size / 4) {
        *chosen = std::move(patch);
        return 0;
    }
    if (!make_candidate(*m, region, nullptr, &alone, &error))
        return fail("cannot make a delta of image", m->image.path, error);
    const bool aloneBuilds = builds_again(*m, alone.piece, alone.stream, alone.memory, region);
    if (!patchBuilds && !aloneBuilds)
        return fail("cannot make a delta of image", m->image.path,
                    region.what + " does not build again from its piece");
    const bool takePatch = patchBuilds && (!aloneBuilds || patch.stream.size() < alone.stream.size());
    *chosen = std::move(takePatch ? patch : alone);
    return 0;
}

int add_piece(Make* m, const DeltaRegion& region) {
    const auto found = region.entry == kDeltaNoEntry ? m->newEntries.end() : m->newEntries.find(region.entry);
    const ManifestCheck* entry = found == m->newEntries.end() ? nullptr : found->second;
    if (entry) {
        const auto same = m->baseBySha.find(sha_text(region.sha256));
        if (same != m->baseBySha.end() && same->second->size == region.size) {
            DeltaPiece copy;
            copy.kind = PieceKind::copy;
            copy.entry = region.entry;
            copy.length = copy.baseLength = region.size;
            copy.baseOffset = same->second->offset;
            copy.baseEntry = same->second->entry;
            copy.baseMain = same->second->mainType;
            copy.baseSub = same->second->subType;
            m->parts.pieces.push_back(std::move(copy));
            ++m->kept;
            return 0;
        }
    }
    const ManifestCheck* from = nullptr;
    if (entry) {
        const auto byTypes = m->baseByTypes.find({entry->mainType, entry->subType});
        if (byTypes != m->baseByTypes.end()) from = byTypes->second;
    }
    Candidate chosen;
    if (const int status = choose_build(m, region, from, &chosen)) return status;
    if (region.entry != kDeltaNoEntry) ++(chosen.piece.baseLength ? m->patched : m->whole);
    m->parts.memory = std::max(m->parts.memory, chosen.memory);
    m->body += chosen.stream;
    m->parts.pieces.push_back(std::move(chosen.piece));
    return 0;
}

int plan(Make* m) {
    std::string error;
    const uint64_t newSize = static_cast<uint64_t>(m->image.st.st_size);
    if (!delta_regions(m->image.records, newSize, &m->regions, &error))
        return fail("cannot make a delta of image", m->image.path, error);
    index_entries(m);
    const uint64_t headLength = m->regions[1].offset + m->regions[1].size;
    m->parts.head.resize(static_cast<size_t>(headLength));
    if (pread_full(m->image.fd(), m->parts.head.data(), m->parts.head.size(), 0) != static_cast<ssize_t>(headLength))
        return fail("cannot read image", m->image.path, "unexpected end of file");
    m->parts.newSize = newSize;
    m->parts.manifest = m->image.manifest;
    m->parts.baseManifest = sha256_of(m->base.manifest.data(), m->base.manifest.size());
    progress_start("making", newSize - headLength);
    for (size_t i = 2; i < m->regions.size(); ++i) {
        progress_item(m->regions[i].what);
        if (const int status = add_piece(m, m->regions[i])) {
            progress_finish();
            return status;
        }
        if (!index_blocks(m->image.fd(), m->regions[i].offset, m->regions[i].size, &m->earlier, &error)) {
            progress_finish();
            return fail("cannot read image", m->image.path, error);
        }
        progress_add(m->regions[i].size);
    }
    progress_finish();
    return 0;
}

// The delta through the output module: never over the base or the new image.
int write_delta(Make& m) {
    const char* path = m.deltaPath;
    if (output_names_special_file(path))
        return fail("cannot create delta", path, errno ? std::strerror(errno) : "not a regular file");
    OutputFile out;
    if (!out.create(path, LinkPolicy::follow)) return fail("cannot create delta", path, std::strerror(errno));
    if (out.replaces_special_file()) return fail("cannot create delta", path, "not a regular file");
    if (out.replaces_file(m.base.st) || out.replaces_file(m.image.st)) {
        const char* input = out.replaces_file(m.base.st) ? m.base.path : m.image.path;
        return fail("cannot create delta", path, "the same file as image " + shown_path(input));
    }
    const std::string head = delta_header_and_index(m.parts, m.body);
    if (!out.write(head.data(), head.size()) || !out.write(m.body.data(), m.body.size()) || !out.commit())
        return fail("cannot write delta", path, std::strerror(errno));
    m.deltaSize = head.size() + m.body.size();
    return 0;
}

}  // namespace

int image_delta(const char* basePath, const char* newPath, const char* deltaPath, uint64_t memoryBudget) {
    Make m;
    m.deltaPath = deltaPath;
    m.budget = memoryBudget;
    WorkPool pool(WorkPool::default_threads());
    if (!read_input(&m.base, basePath, pool) || !read_input(&m.image, newPath, pool)) return 255;
    if (const int status = plan(&m)) return status;
    if (const int status = write_delta(m)) return status;
    const uint64_t size = m.deltaSize;
    say(text_printf("made delta %s of image %s against image %s: %zu kept, %zu patched, %zu whole; %" PRIu64
                    " bytes for %" PRIu64 " (%.1f %%), %" PRIu64 " bytes of memory to apply\n",
                    shown(deltaPath).c_str(), shown(newPath).c_str(), shown(basePath).c_str(), m.kept, m.patched,
                    m.whole, size, m.parts.newSize,
                    m.parts.newSize ? 100.0 * static_cast<double>(size) / static_cast<double>(m.parts.newSize) : 0.0,
                    m.parts.memory));
    if (std::fflush(stdout) == 0) return 0;
    report_stdout_failure();
    return 255;
}
