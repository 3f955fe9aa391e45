// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --sbom: the image's table read and checked, the creation time settled and the output made ready,
// all before the one read that hashes the image and its items; then the document is written.
#include "fwpack/sbom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "base/data_reader.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/text.h"
#include "fwpack/sbom_digests.h"
#include "fwpack/signing.h"
#include "fwpack/voraImage_unpack.h"
#include "image/image_file.h"
#include "image/manifest.h"
#include "image/voraImage.h"
#include "image/voraImage_table.h"

namespace {

constexpr int64_t kLastTime = 253402300799;  // 9999-12-31T23:59:59Z: the last a date-time can say

std::string utc_text(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The document's creation time: SOURCE_DATE_EPOCH (seconds since 1970-01-01, UTC) when it is set and
// not empty, else the image's modification time. false (reported) for a value that is not such a
// number, or a time outside the years 1970 to 9999.
bool creation_time(const struct stat& image, const char* path, std::string* created) {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch && *epoch) {
        const size_t digits = std::strlen(epoch);
        const bool number = std::strspn(epoch, "0123456789") == digits && digits <= 12;
        const int64_t seconds = number ? std::strtoll(epoch, nullptr, 10) : -1;
        if (seconds < 0 || seconds > kLastTime) {
            report_failure("SOURCE_DATE_EPOCH", epoch, "not a number of seconds from 1970 to the end of 9999");
            return false;
        }
        *created = utc_text(seconds);
        return true;
    }
    if (image.st_mtime < 0 || image.st_mtime > kLastTime) {
        report_failure("image", path,
                       "its modification time is outside the years 1970 to 9999 (set SOURCE_DATE_EPOCH)");
        return false;
    }
    *created = utc_text(image.st_mtime);
    return true;
}

// Where the document goes: a file, through the output module, or standard output. Never the image.
class SbomOutput {
public:
    // Makes the output ready; false (reported) when it cannot be had or would be the image.
    bool open(const char* outPath, const char* imagePath, const struct stat& image) {
        const std::string sameAsImage = "the same file as image " + shown_path(imagePath);
        if (!outPath || std::strcmp(outPath, "-") == 0) {
            // (A status that cannot be taken refuses too: it might be the image's.)
            struct stat st;
            const bool looked = fstat(STDOUT_FILENO, &st) == 0;
            if (!looked || same_file(st, image)) {
                report_failure("cannot write", "the standard output", looked ? sameAsImage : std::strerror(errno));
                return false;
            }
            return true;
        }
        path_ = outPath;
        const IsArchive found = is_archive(AT_FDCWD, outPath, image);
        if (found != IsArchive::no)
            return refuse("cannot create output file", found == IsArchive::yes ? sameAsImage : std::strerror(errno));
        if (output_names_special_file(path_))
            return refuse("cannot create output file", errno ? std::strerror(errno) : "not a regular file");
        if (!file_.create(path_, LinkPolicy::follow)) return refuse("cannot create output file", std::strerror(errno));
        if (file_.replaces_special_file()) {
            file_.discard();
            return refuse("cannot create output file", "not a regular file");
        }
        if (file_.replaces_file(image)) {
            file_.discard();
            return refuse("cannot create output file", sameAsImage);
        }
        return true;
    }
    bool write(std::string_view piece) {
        if (path_.empty()) return write_full(STDOUT_FILENO, piece.data(), piece.size(), -1) || stdout_failed();
        return file_.write(piece.data(), piece.size()) || refuse("cannot write output file", std::strerror(errno));
    }
    bool commit() {
        return path_.empty() || file_.commit() || refuse("cannot write output file", std::strerror(errno));
    }

private:
    bool refuse(const char* subject, const std::string& reason) {
        report_failure(subject, path_, reason);
        return false;
    }
    static bool stdout_failed() {
        report_stdout_failure();
        return false;
    }

    std::string path_;  // empty: standard output
    OutputFile file_;
};

// The regions a signature check vouched for besides the items (the header, the table, every gap),
// as spans to digest with the items', so that the one read that describes the image is seen to
// read the bytes that were checked: the image may change between the two reads.
std::vector<const ManifestCheck*> checked_regions(const SignatureReport& checked, std::vector<ItemSpan>* spans) {
    std::vector<const ManifestCheck*> regions;
    for (const ManifestCheck& c : checked.records) {
        if (c.kind != "header" && c.kind != "table" && c.kind != "gap") continue;
        regions.push_back(&c);
        spans->push_back({c.offset, c.size});
    }
    return regions;
}

std::string sha256_hex(const Digests& d) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(d.sha256), sizeof d.sha256));
}

// Whether every region and item read for the document has the SHA-256 the check found; the first
// that does not, in `what`.
bool same_as_checked(const SignatureReport& checked, const std::vector<const ManifestCheck*>& regions,
                     const std::vector<Digests>& regionDigests, const std::vector<SbomItem>& items, std::string* what) {
    for (size_t i = 0; i < regions.size(); ++i) {
        if (sha256_hex(regionDigests[i]) != regions[i]->sha256) {
            *what = regions[i]->what;
            return false;
        }
    }
    for (const ManifestCheck& c : checked.records) {
        if (c.kind == "entry" && (c.entry >= items.size() || sha256_hex(items[c.entry].digests) != c.sha256)) {
            *what = c.what;
            return false;
        }
    }
    return true;
}

// The document's facts of the image (its signed attributes last, when `checked`) and of every
// entry, the digests given.
void describe(SbomImage* doc, const char* archivePath, const _VoraFirmwareImg_s& header, const ItemTable& table,
              const std::map<ItemSpan, size_t>& spanIndex, const std::vector<Digests>& spanDigests,
              const SignatureReport* checked) {
    const std::string_view path(archivePath);
    doc->name = std::string(path.substr(path.find_last_of('/') + 1));
    doc->properties = image_properties(table.file_size(), table.size(), header.crc);
    if (checked) {
        for (const auto& [name, value] : checked->attributes)
            doc->properties.push_back({"fwpack:signed:" + name, value});
    }
    doc->items.reserve(table.size());
    for (uint32_t i = 0; i < table.size(); ++i) {
        const _VoraFirmwareItem_s& e = table[i];
        SbomItem item;
        item.entry = i;
        item.id = e.itemId;
        item.mainType = type_text(e.mainType);
        item.subType = type_text(e.subType);
        item.name = item_file_name(e);
        item.offset = e.dataOffset;
        item.size = e.itemSize;
        item.sparse = e.fileType == VORA_FILETYPE_SPARSE;
        if (e.isBackupItem) item.shares = e.backupItemId;
        item.digests = spanDigests[spanIndex.at(item_span(e))];
        doc->items.push_back(std::move(item));
    }
}

}  // namespace

int image_sbom(const char* archivePath, SbomFormat format, const char* outPath, const char* toolVersion,
               const SignatureCheck* signatures) {
    ImageFile image;
    Failure f = image.open(archivePath);
    if (!f) f = image.read_table();
    if (f) {
        report(f);
        return 255;
    }
    const int fd = image.fd();
    // The signature check first, as --verify-sig makes it: nothing of the signature file goes into
    // the document unless it passes.
    SignatureReport checked;
    if (signatures) {
        checked = check_signatures(fd, archivePath, *signatures);
        if (checked.status != 0) {
            report_text("the signature verify fail!! " + checked.reason + "\n");
            return checked.status;
        }
    }
    const struct stat& st = image.status();
    const _VoraFirmwareImg_s& header = image.header();
    const ItemTable& table = image.table();
    std::string error;
    std::map<ItemSpan, size_t> spanIndex;
    if (!distinct_item_spans(table, &spanIndex, &error)) {
        report_failure("image", archivePath, error);
        return 255;
    }
    SbomImage doc;
    doc.toolVersion = toolVersion;
    SbomOutput out;
    if (!creation_time(st, archivePath, &doc.created) || !out.open(outPath, archivePath, st)) return 255;

    // Data that several entries share is one span, hashed once; after the items', the regions the
    // signature check vouched for.
    std::vector<ItemSpan> spans(spanIndex.size());
    for (const auto& [span, i] : spanIndex) spans[i] = span;
    const std::vector<const ManifestCheck*> regions = checked_regions(checked, &spans);
    std::vector<Digests> spanDigests;
    progress_start("describing", table.file_size());
    const bool hashed =
        digest_image(fd, table.file_size(), spans, digest_threads(), &doc.digests, &spanDigests, &error);
    progress_finish();
    if (!hashed) {
        report_failure("cannot read image", archivePath, error);
        return 255;
    }
    const std::vector<Digests> regionDigests(spanDigests.begin() + static_cast<ptrdiff_t>(spanIndex.size()),
                                             spanDigests.end());
    describe(&doc, archivePath, header, table, spanIndex, spanDigests, signatures ? &checked : nullptr);
    std::string changed;
    if (signatures && !same_as_checked(checked, regions, regionDigests, doc.items, &changed)) {
        report_failure("image", archivePath,
                       "it changed while it was read: its " + changed + " is not what was checked");
        return kSigStatusMismatch;
    }
    const bool written = write_sbom(doc, format, [&](std::string_view piece) { return out.write(piece); });
    return written && out.commit() ? 0 : 255;
}
