// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image packer (-r): reads image.cfg, lays the whole image out from one status of each source,
// copies every source file once to its place (the digests of large verified files are made on
// worker threads meanwhile), writes the digest records and seals the image. The image is written
// through the output module: under a temporary name beside the target, renamed over it only once
// it is complete, removed on every failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/fixed_texts.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/report.h"
#include "base/sha1.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/unique_fd.h"
#include "base/work_pool.h"
#include "fwpack/commands.h"
#include "fwpack/voraImage_pack_copy.h"
#include "fwpack/voraImage_pack_plan.h"
#include "fwpack/voraImage_pack_printer.h"
#include "image/voraImage.h"
#include "image/voraImage_cfg.h"

namespace {

// "Err:PATH is not found! " for the first source file that is not there (PATH the prefix and its
// name).
Failure check_source_files(const std::vector<filelist_t>& items, const std::string& sourcePrefix) {
    for (const filelist_t& e : items) {
        const std::string path = sourcePrefix + e.file;
        if (access(path.c_str(), F_OK) == 0) continue;
        // A name that is there but cannot be reached (a directory that may not be searched, a path
        // too long) is told with its reason first.
        const int error = errno;
        Failure f = error == ENOENT ? Failure{} : failure("cannot read source file", path, std::strerror(error), error);
        f.fixed = text_printf(kNotFound, path.c_str());
        f.fixedOnStdout = true;
        return f;
    }
    return {};
}

}  // namespace

int image_check_files(const char* sourceDirectory) {
    std::vector<filelist_t> items;
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) items.push_back(*e);
    const Failure f = check_source_files(items, source_prefix(sourceDirectory));
    report(f);
    return f ? -1 : 0;
}

_VoraFirmwareItem_s* previous_duplicated_item_id(filelist_t* fileList, filelist_t* entry,
                                                 _VoraFirmwareItem_s* tableStart, _VoraFirmwareItem_s* tableCursor) {
    for (filelist_t* e = fileList; e && e != entry; e = e->next) {
        if (std::strcmp(e->file, entry->file) != 0) continue;
        for (_VoraFirmwareItem_s* t = tableStart; t < tableCursor; ++t) {
            if (std::strncmp(t->mainType, e->main_type, VORA_TYPE_LEN) == 0 &&
                std::strncmp(t->subType, e->sub_type, VORA_TYPE_LEN) == 0)
                return t;
        }
        report(fixed_failure(text_printf(kDuplicateNotFound, entry->file), true));
        return nullptr;
    }
    return nullptr;
}

namespace {

// Reads the configuration file whole and parses it into `cfg`; its status goes to `st`. 0 or -1.
int read_configuration(const char* configPath, struct stat* st, Configuration* cfg) {
    if (stat(configPath, st) != 0) {
        report(fixed_failure(text_printf(kCouldNotStat, configPath)));
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        // Its size says nothing about its text, and opening a named pipe would wait for a writer.
        report_failure("cannot read configuration file", configPath, "not a regular file");
        return -1;
    }
    const UniqueFd file(open(configPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        // Ours says why; the fixed line is the packer's own.
        Failure f = failure("cannot open configuration file", configPath, std::strerror(errno), errno);
        f.fixed = kConfigOpenFailed;
        report(f);
        return -1;
    }
    const size_t size = static_cast<size_t>(st->st_size);
    const std::unique_ptr<char, void (*)(void*)> text(static_cast<char*>(std::malloc(size ? size : 1)), std::free);
    if (!text) {
        report(fixed_failure(text_printf(kAllocFailed, kAllocFailedSource, kAllocConfigText)));
        return -1;
    }
    // A configuration that grew since its status was taken is read up to that size; one that
    // shrank is a read error.
    const ssize_t got = pread_full(file.get(), text.get(), size, 0);
    if (got != static_cast<ssize_t>(size)) {
        const char* reason = got < 0 ? std::strerror(errno) : "unexpected end of file";
        report(fixed_failure(text_printf(kConfigReadError, reason)));
        return -1;
    }
    std::string notes;
    const Failure parsed = parse_configuration({text.get(), size}, configPath, cfg, &notes);
    std::fputs(notes.c_str(), stdout);
    if (parsed) {
        report(parsed);
        report(fixed_failure(kParseError));
        return -1;
    }
    return 0;
}

// Creates the output for the target (a link is followed: the file it names is replaced). 0 or -1.
int create_target(const char* targetPath, OutputFile* out) {
    // Only a regular file is replaced: refused before anything is created beside it (which, for a
    // link to a device, would be in the device's directory).
    bool notRegular = output_names_special_file(targetPath);
    if (!notRegular && out->create(targetPath, LinkPolicy::follow)) {
        // Seen again in the status the create took, in case the entry changed in between.
        if (!out->replaces_special_file()) return 0;
        out->discard();
        notRegular = true;
        errno = 0;
    }
    // (A status that cannot be taken refuses the target too, with its reason.)
    const int error = errno;
    Failure f = failure("cannot create target file", targetPath,
                        notRegular && error == 0 ? "not a regular file" : std::strerror(error), error);
    f.fixed = kTargetCreateFailed;
    report(f);
    return -1;
}

// A target that is one of the run's inputs would be replaced while it is read. 0 or -1.
int refuse_own_inputs(const OutputFile& out, const char* targetPath, const char* configPath, const struct stat& config,
                      const PackPlan& plan) {
    if (!out.replaces()) return 0;
    const struct stat& t = out.replaced();
    if (same_file(t, config)) {
        report_failure("cannot create target file", targetPath,
                       "the same file as configuration file " + shown_path(configPath));
        return -1;
    }
    for (const PackSource& s : plan.sources) {
        if (t.st_dev == s.device && t.st_ino == s.inode) {
            report_failure("cannot create target file", targetPath,
                           "the same file as source file " + shown_path(s.path));
            return -1;
        }
    }
    return 0;
}

// A failed write of the image (errno set): ours names the file, then the packer's own line.
Failure target_write_failure(const OutputFile& out, std::string fixed, bool fixedOnStdout = false) {
    const int error = errno;
    Failure f = failure("cannot write target file", out.path(), std::strerror(error), error);
    f.fixed = std::move(fixed);
    f.fixedOnStdout = fixedOnStdout;
    return f;
}

// The digest's line comes before the write of its record, so a failed write is reported after it.
Failure record_write_failure(const OutputFile& out) {
    return target_write_failure(out, text_printf(kRecordWriteFailed, std::strerror(errno)));
}

bool write_zeros(OutputFile& out, uint64_t offset, uint64_t length) {
    static const uint8_t kZeros[64 << 10] = {};
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof kZeros));
        if (!out.write_at(kZeros, n, offset)) return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Packing the items: the steps of the plan in order on this thread, the digests of large verified
// sources on a pool of workers, the lines of both through the ordered printer.
class PackRun {
public:
    PackRun(PackPlan& plan, OutputFile& out)
        : plan_(plan), out_(out), writer_(out), printer_(plan.lines, stdout, stderr) {
        reader_.set_read_ahead(true);  // large sources are read beside their copy
    }

    // 0, or -1, 619, 625 after reporting.
    int run();

private:
    bool copy_step(const PackStep& step);
    bool store_record(const PackStep& step);
    void start_digests();
    void submit_digests(size_t reached);
    void digest(uint32_t source);
    std::string pack_line(const PackStep& step) const;
    void waiting_for(size_t line);

    PackPlan& plan_;
    OutputFile& out_;
    DataReader reader_;
    ImageWriter writer_;
    OrderedPrinter printer_;
    std::unique_ptr<WorkPool> pool_;
    std::vector<uint32_t> digested_;  // sources digested on workers, in the order they are copied
    size_t submitted_ = 0;
    size_t window_ = 0;  // digests submitted ahead of the copy
};

int PackRun::run() {
    if (!write_zeros(out_, 0, VORA_HEADER_SIZE)) {
        report(target_write_failure(out_, text_printf(kHeaderWriteFailed, 64u)));
        return -1;
    }
    if (!write_zeros(out_, VORA_HEADER_SIZE, plan_.dataStart - VORA_HEADER_SIZE)) {
        report(target_write_failure(out_, text_printf(kTableWriteFailed, 128)));
        return kCodeTableWriteFailed;
    }
    if (!reader_.ok() || !writer_.ok()) {
        report(fixed_failure(text_printf(kAllocFailed, kAllocFailedSource, kAllocCopyBuffer)));
        return kCodeCopyBufferFailed;
    }
    start_digests();
    size_t reached = 0;
    for (const PackStep& step : plan_.steps) {
        // A failure that comes earlier in the output ends the run here.
        if (printer_.failed_before(step.line)) break;
        if (step.source != kPackNone && plan_.sources[step.source].digestOnWorker) ++reached;
        submit_digests(reached);
        printer_.set(step.line, pack_line(step));
        printer_.print_ready();
        progress_item(plan_.sources[plan_.dataOf[step.entry]].path);
        if (step.source != kPackNone && !copy_step(step)) break;
        if (step.record != kPackNone && !store_record(step)) break;
    }
    if (!writer_.flush())
        printer_.fail(plan_.lines, target_write_failure(out_, text_printf(kImageWriteFailed, std::strerror(errno))));
    const bool printed = printer_.finish([this](size_t line) { waiting_for(line); });
    pool_.reset();  // every digest has ended
    return printed ? 0 : -1;
}

std::string PackRun::pack_line(const PackStep& step) const {
    return text_printf(kPackLine, step.naming->main_type, step.naming->sub_type,
                       plan_.sources[plan_.dataOf[step.entry]].path.c_str());
}

bool PackRun::copy_step(const PackStep& step) {
    PackSource& s = plan_.sources[step.source];
    PackRegion* region = s.region == kPackNone ? nullptr : &plan_.regions[s.region];
    Failure probeNote;
    const CopyOutcome r = copy_source(s, region, reader_, writer_, &probeNote);
    if (probeNote) {
        // The probe's warning comes after every line before it.
        printer_.print_ready();
        report(probeNote);
    }
    if (r.kind == CopyOutcome::ok) return true;
    printer_.fail(step.line + 1, copy_failure(r, s.path, out_.path()));
    return false;
}

// The record of a source digested while it was copied (or of an empty source: 48 zero bytes).
bool PackRun::store_record(const PackStep& step) {
    const PackRecord& rec = plan_.records[step.record];
    const PackSource& s = plan_.sources[rec.source];
    if (s.digestOnWorker) return true;  // its worker writes it
    char record[49] = {};
    std::string line;
    if (s.size == 0) {
        line = sha1_file_record(s.path.c_str(), 0, record).line;
    } else {
        sha1_format_record(s.digest, record);
        line = sha1_record_line(s.path.c_str(), record);
    }
    PackRegion& region = plan_.regions[rec.region];
    if (!writer_.write(region.offset, record, VORA_VERIFY_RECORD_SIZE)) {
        printer_.set_then_fail(rec.line, std::move(line), record_write_failure(out_));
        return false;
    }
    region.crc = crc32(CRC_INIT, record, VORA_VERIFY_RECORD_SIZE);
    printer_.set(rec.line, std::move(line));
    return true;
}

void PackRun::start_digests() {
    for (const PackStep& step : plan_.steps) {
        if (step.source != kPackNone && plan_.sources[step.source].digestOnWorker) digested_.push_back(step.source);
    }
    if (digested_.empty()) return;
    pool_ = std::make_unique<WorkPool>(WorkPool::default_threads());
    // Enough digests ahead of the copy to keep every worker busy, few enough that they read what
    // the copy is about to read (or has just read).
    window_ = 2 * std::max(1u, pool_->threads());
}

void PackRun::submit_digests(size_t reached) {
    while (submitted_ < digested_.size() && submitted_ < reached + window_) {
        const uint32_t source = digested_[submitted_++];
        pool_->submit([this, source] { digest(source); });
    }
}

// On a worker: the digest of a large source, read by the worker itself, and its records.
void PackRun::digest(uint32_t index) {
    const PackSource& s = plan_.sources[index];
    const size_t firstLine = plan_.records[s.records.front()].line;
    if (printer_.failed_before(firstLine)) return;
    char record[49];
    const Sha1FileRecord r = sha1_file_record(
        s.path.c_str(), s.size, record,
        [&](uint64_t bytes) {
            progress_add(bytes);
            return !printer_.failed_before(firstLine);
        },
        true);
    if (r.code == -1) return;
    if (r.code == 504) {
        printer_.fail(firstLine, copy_failure(read_outcome(r.failure), s.path, out_.path()));
        return;
    }
    // A digest that cannot be made leaves its records all zero.
    static const char kZeros[VORA_VERIFY_RECORD_SIZE] = {};
    const char* bytes = r.code == 0 ? record : kZeros;
    for (uint32_t i : s.records) {
        const PackRecord& rec = plan_.records[i];
        PackRegion& region = plan_.regions[rec.region];
        if (!out_.write_at(bytes, VORA_VERIFY_RECORD_SIZE, region.offset)) {
            printer_.set_then_fail(rec.line, r.line, record_write_failure(out_));
            return;
        }
        region.crc = crc32(CRC_INIT, bytes, VORA_VERIFY_RECORD_SIZE);
        printer_.set(rec.line, r.line);
    }
}

// The progress line names the file whose digest the run waits for.
void PackRun::waiting_for(size_t line) {
    const auto it = std::lower_bound(plan_.records.begin(), plan_.records.end(), line,
                                     [](const PackRecord& r, size_t l) { return r.line < l; });
    if (it != plan_.records.end() && it->line == line) progress_item(plan_.sources[it->source].path);
}

// Writes the table after the header, a slice at a time, advancing `crc` over it. false (errno
// set) when a write fails.
bool write_table(const PackPlan& plan, OutputFile& out, uint32_t* crc) {
    constexpr size_t kSlice = 512;  // entries
    std::vector<uint8_t> bytes(kSlice * VORA_ITEM_SIZE);
    for (size_t first = 0; first < plan.table.size(); first += kSlice) {
        const size_t n = std::min(kSlice, plan.table.size() - first);
        for (size_t i = 0; i < n; ++i) vora_item_store(&plan.table[first + i], bytes.data() + i * VORA_ITEM_SIZE);
        *crc = crc32(*crc, bytes.data(), n * VORA_ITEM_SIZE);
        if (!out.write_at(bytes.data(), n * VORA_ITEM_SIZE, VORA_HEADER_SIZE + first * VORA_ITEM_SIZE)) return false;
    }
    return true;
}

// The table and the header with the checksum of the whole image. 0, or -1 or 761 after reporting.
int seal(PackPlan& plan, OutputFile& out, uint32_t* crcOut) {
    for (uint32_t e = 0; e < plan.count; ++e) {
        if (plan.dataOf[e] != kPackNone) plan.table[e].fileType = plan.sources[plan.dataOf[e]].fileType;
    }
    _VoraFirmwareImg_s header{};
    header.magic = VORA_IMAGE_MAGIC;
    header.version = VORA_IMAGE_VERSION;
    header.itemCount = plan.count;
    header.imageSize = plan.imageSize;
    header.crcOffset = VORA_CRC_OFFSET;
    uint8_t head[VORA_HEADER_SIZE];
    vora_header_store(&header, head);

    // The checksum from offset 4: the rest of the header, the table, then each stretch of the data
    // area with the zeros between stretches, from the checksums kept while they were written.
    uint32_t crc = crc32(CRC_INIT, head + VORA_CRC_OFFSET, sizeof head - VORA_CRC_OFFSET);
    if (!write_table(plan, out, &crc)) {
        report(target_write_failure(out, kTableUpdateFailed, true));
        return kCodeTableUpdateFailed;
    }
    uint64_t at = plan.dataStart;
    for (const PackRegion& r : plan.regions) {
        crc = crc32_combine(crc32_zeros(crc, r.offset - at), r.crc, r.length);
        at = r.offset + r.length;
    }
    header.crc = crc;
    vora_header_store(&header, head);
    if (!out.write_at(head, sizeof head, 0)) {
        report(target_write_failure(
            out, text_printf(kSealedHeaderWriteFailed, 64u, std::strerror(errno), static_cast<void*>(&out))));
        return -1;
    }
    // The image may end in a hole of its last source.
    if (!out.resize(plan.imageSize)) {
        report(target_write_failure(out, text_printf(kImageWriteFailed, std::strerror(errno))));
        return -1;
    }
    *crcOut = crc;
    return 0;
}

// The progress line of the run, ended however the run ends.
struct ProgressRun {
    explicit ProgressRun(uint64_t total) { progress_start("packing", total); }
    ~ProgressRun() { progress_finish(); }
};

}  // namespace

int image_pack(const char* configPath, const char* sourceDirectory, const char* targetPath) {
    if (!configPath || !sourceDirectory || !targetPath) {
        report(fixed_failure(kInvalidParamLine));
        return -1;
    }
    struct stat config;
    Configuration cfg;
    if (read_configuration(configPath, &config, &cfg) != 0) return -1;
    const std::string sources = source_prefix(sourceDirectory);
    if (Failure f = check_source_files(cfg.items, sources)) {
        report(f);
        report(fixed_failure(kFileCheckError));
        return -1;
    }
    OutputFile out;
    if (create_target(targetPath, &out) != 0) return -1;
    PackPlan plan;
    if (pack_plan_build(cfg.items, static_cast<uint32_t>(cfg.itemTotal), configPath, sources.c_str(), &plan) != 0)
        return -1;
    if (refuse_own_inputs(out, targetPath, configPath, config, plan) != 0) return -1;

    ProgressRun progress(plan.sourceBytes);
    const int packed = PackRun(plan, out).run();
    if (packed != 0) return packed;
    uint32_t crc = 0;
    const int sealed = seal(plan, out, &crc);
    if (sealed != 0) return sealed;
    // A closed standard output fails the run before the image is put in place.
    if (std::fflush(stdout) != 0) {
        report_stdout_failure();
        return -1;
    }
    if (!out.commit()) {
        report_failure("cannot write target file", targetPath, std::strerror(errno));
        return -1;
    }
    progress_finish();
    say(text_printf(kPackDone, static_cast<unsigned long long>(plan.imageSize),
                    static_cast<unsigned long long>(plan.imageSize / 1048576), crc, targetPath));
    return 0;
}
