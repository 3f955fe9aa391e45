// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --apply-delta: the new image made again from the base image and a delta. The delta is checked
// whole first (its header and index against their SHA-256, then every chunk of its body), then
// the base against the manifest the delta was made for; the new image is written in order, every
// region hashed as it is written and compared with the new image's manifest, and put in place
// through the output module only when all of it matched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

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

int fail(int status, std::string_view subject, std::string_view path, std::string_view reason) {
    report_failure(subject, path, reason);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The delta file.

int DeltaFile::open(const char* path, uint64_t memoryCap) {
    path_ = path;
    fd_ = std::make_unique<UniqueFd>(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!*fd_ || fstat(fd(), &st_) != 0) return fail(255, "cannot open delta", path, std::strerror(errno));
    if (!S_ISREG(st_.st_mode)) return fail(255, "cannot open delta", path, "not a regular file");
    const uint64_t fileSize = static_cast<uint64_t>(st_.st_size);
    uint8_t header[kDeltaHeaderSize] = {};
    const ssize_t got = pread_full(fd(), header, sizeof header, 0);
    if (got < 0) return fail(255, "cannot read delta", path, std::strerror(errno));
    std::string error;
    DeltaHeader h;
    if (!delta_read_header(header, static_cast<uint64_t>(got) < sizeof header ? 0 : fileSize, &h, &error))
        return fail(kDeltaStatusDamaged, "delta", path, error);
    Sha256 sha;
    if (!delta_index_sha(fd(), header, h, &sha, &error)) return fail(255, "cannot read delta", path, error);
    if (sha != h.indexSha)
        return fail(kDeltaStatusDamaged, "delta", path, "its header or index does not match its SHA-256");
    if (delta_over_memory(h, memoryCap, &error))
        return fail(kDeltaStatusMemory, "delta", path, error + " (--memory MIB allows more)");
    std::string indexBytes(static_cast<size_t>(h.index_size()), '\0');
    const ssize_t read = pread_full(fd(), indexBytes.data(), indexBytes.size(), kDeltaHeaderSize);
    if (read != static_cast<ssize_t>(indexBytes.size()))
        return fail(255, "cannot read delta", path, read < 0 ? std::strerror(errno) : "unexpected end of file");
    if (!delta_read_index(header, h, indexBytes, &index_, &error))
        return fail(kDeltaStatusDamaged, "delta", path, error);
    return 0;
}

bool DeltaFile::load_chunk(uint64_t chunk, Chunk* into, PieceError* error) {
    if (into->index == chunk) return true;
    into->index = UINT64_MAX;
    const uint64_t from = chunk * kDeltaChunkSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kDeltaChunkSize, index_.bodySize - from));
    into->bytes.resize(n);
    const ssize_t got = pread_full(fd(), into->bytes.data(), n, index_.body_offset() + from);
    if (got != static_cast<ssize_t>(n)) {
        error->kind = got < 0 ? PieceError::input : PieceError::damaged;
        error->reason = got < 0 ? std::strerror(errno) : "it is cut short";
        return false;
    }
    if (sha256_of(into->bytes.data(), n) != index_.chunkSha[chunk]) {
        error->kind = PieceError::damaged;
        error->reason = "chunk " + std::to_string(chunk) + " of its body does not match its SHA-256";
        return false;
    }
    into->index = chunk;
    return true;
}

int DeltaFile::check_body() {
    progress_start("checking", index_.bodySize);
    PieceError error;
    for (uint64_t c = 0; c < index_.chunkSha.size(); ++c) {
        if (!load_chunk(c, &chunk_, &error)) {
            progress_finish();
            return piece_failure(*this, "", error, "");
        }
        progress_add(chunk_.bytes.size());
    }
    progress_finish();
    chunk_ = Chunk();  // the pieces' inputs hold chunks of their own
    return 0;
}

StreamOpener DeltaFile::opener(const DeltaPiece& piece) {
    return [this, &piece](uint64_t from, uint64_t length) -> StreamInput {
        // Within the piece's stream: the builder opens only what its stream's lengths allow.
        uint64_t at = piece.streamOffset + std::min(from, piece.streamLength);
        const uint64_t end = at + std::min(length, piece.streamLength - std::min(from, piece.streamLength));
        auto chunk = std::make_shared<Chunk>();
        return [this, at, end, chunk](const uint8_t** data, size_t* n, PieceError* error) mutable {
            *n = 0;
            if (at >= end) return true;
            if (!load_chunk(at / kDeltaChunkSize, chunk.get(), error)) return false;
            const uint64_t inChunk = at % kDeltaChunkSize;
            *data = reinterpret_cast<const uint8_t*>(chunk->bytes.data()) + inChunk;
            *n = static_cast<size_t>(std::min<uint64_t>(chunk->bytes.size() - inChunk, end - at));
            at += *n;
            return true;
        };
    };
}

int piece_failure(const DeltaFile& delta, const char* basePath, const PieceError& error, const std::string& what) {
    const std::string where = what.empty() ? "" : " (" + what + ")";
    switch (error.kind) {
        case PieceError::damaged: return fail(kDeltaStatusDamaged, "delta", delta.path(), error.reason + where);
        case PieceError::memory: return fail(kDeltaStatusMemory, "delta", delta.path(), error.reason + where);
        case PieceError::input: return fail(255, "cannot read delta", delta.path(), error.reason);
        case PieceError::base: return fail(255, "cannot read image", basePath, error.reason + where);
        case PieceError::made:
        case PieceError::output:
        case PieceError::none: break;
    }
    return 255;  // reported where it failed
}

// ---------------------------------------------------------------------------------------------
// Applying.

namespace {

struct Apply {
    DeltaFile delta;
    const char* basePath = "";
    ImageFile base;
    struct stat baseSt {};
    const char* newPath = "";
};

// The base is the image the delta was made for: its manifest's SHA-256 is the one recorded.
int check_base(Apply* a) {
    if (Failure f = a->base.open(a->basePath)) {
        report(f);
        return 255;
    }
    const int fd = a->base.fd();
    a->baseSt = a->base.status();
    const std::string notBase = "not the base of delta " + shown_path(a->delta.path());
    WorkPool pool(WorkPool::default_threads());
    std::string manifest, error;
    progress_start("checking", static_cast<uint64_t>(a->baseSt.st_size));
    const bool made = make_manifest(fd, pool, &manifest, &error);
    progress_finish();
    if (!made)
        return fail(kDeltaStatusWrongBase, "image", a->basePath, notBase + " (it has no manifest: " + error + ")");
    const Sha256 sha = sha256_of(manifest.data(), manifest.size());
    const Sha256& wanted = a->delta.index().header.baseManifest;
    if (sha == wanted) return 0;
    return fail(
        kDeltaStatusWrongBase, "image", a->basePath,
        notBase + " (its manifest's SHA-256 is " + sha_text(sha) + ", the delta's base has " + sha_text(wanted) + ")");
}

// The output: never a device or a pipe, never the base or the delta, by any name or link.
int create_output(const Apply& a, OutputFile* out) {
    if (output_names_special_file(a.newPath))
        return fail(255, "cannot create output file", a.newPath, errno ? std::strerror(errno) : "not a regular file");
    if (!out->create(a.newPath, LinkPolicy::follow))
        return fail(255, "cannot create output file", a.newPath, std::strerror(errno));
    if (out->replaces_special_file()) return fail(255, "cannot create output file", a.newPath, "not a regular file");
    if (out->replaces_file(a.baseSt))
        return fail(255, "cannot create output file", a.newPath,
                    "the same file as base image " + shown_path(a.basePath));
    if (out->replaces_file(a.delta.status()))
        return fail(255, "cannot create output file", a.newPath,
                    "the same file as delta " + shown_path(a.delta.path()));
    return 0;
}

int mismatch(const Apply& a, const DeltaRegion& region, const Sha256& made) {
    return fail(kDeltaStatusMismatch, "delta", a.delta.path(),
                "what it makes of " + region.what + " does not match the new image's manifest (sha256 " +
                    sha_text(made) + ", the manifest says " + sha_text(region.sha256) + "); nothing written");
}

// Writes the new image: its header and table, then every piece; each region checked as written.
// A matched piece may copy what the image holds before it: the output is read back through a
// descriptor of its own (the output module writes only); a delta without such copies needs none.
int write_image(Apply* a, OutputFile* out) {
    const std::string self = "/proc/self/fd/" + std::to_string(out->fd());
    const UniqueFd made(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    const int madeError = made ? 0 : errno;
    const DeltaIndex& index = a->delta.index();
    HashingSink sink(out, 0, index.header.newSize);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(index.head.data());
    for (size_t r = 0; r < 2; ++r) {
        const DeltaRegion& region = index.regions[r];
        if (!sink.data(head + region.offset, static_cast<size_t>(region.size))) return 255;
        const Sha256 made = sink.digest();
        if (made != region.sha256) return mismatch(*a, region, made);
    }
    const int baseFd = a->base.fd();
    for (size_t i = 0; i < index.pieces.size(); ++i) {
        const DeltaPiece& piece = index.pieces[i];
        const DeltaRegion& region = index.regions[2 + i];
        PieceError error;
        if (!build_piece(piece, index.header.memory, baseFd, made.get(), a->delta.opener(piece), sink, &error)) {
            if (error.kind == PieceError::made)
                return fail(255, "cannot read output file", a->newPath,
                            madeError ? std::strerror(madeError) : error.reason);
            return piece_failure(a->delta, a->basePath, error, region.what);
        }
        const Sha256 made = sink.digest();
        if (made != region.sha256) return mismatch(*a, region, made);
    }
    if (!out->resize(index.header.newSize) || !out->commit())
        return fail(255, "cannot write output file", a->newPath, std::strerror(errno));
    return 0;
}

}  // namespace

int image_apply_delta(const char* basePath, const char* deltaPath, const char* newPath, uint64_t memoryCap) {
    Apply a;
    a.basePath = basePath;
    a.newPath = newPath;
    if (const int status = a.delta.open(deltaPath, memoryCap)) return status;
    if (const int status = a.delta.check_body()) return status;
    if (const int status = check_base(&a)) return status;
    OutputFile out;
    if (const int status = create_output(a, &out)) return status;
    const DeltaIndex& index = a.delta.index();
    progress_start("applying", index.header.newSize);
    const int status = write_image(&a, &out);
    progress_finish();
    if (status) return status;
    say(text_printf("made %s, %" PRIu64 " bytes, from image %s and delta %s; every region matches its manifest\n",
                    shown(newPath).c_str(), index.header.newSize, shown(basePath).c_str(), shown(deltaPath).c_str()));
    if (std::fflush(stdout) == 0) return 0;
    report_stdout_failure();
    return 255;
}
