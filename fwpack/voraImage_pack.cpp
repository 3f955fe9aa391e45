// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image packer (-r): reads image.cfg, lays the whole image out from one status of each source,
// copies every source file once to its place (the digests of large verified files are made on
// worker threads meanwhile), writes the digest records and seals the image. The image is written
// through the output module: under a temporary name beside the target, renamed over it only once
// it is complete, removed on every failure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/data_reader.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/sha1.h"
#include "base/text.h"
#include "base/text_printf.h"
#include "base/work_pool.h"
#include "fwpack/voraImage_pack_copy.h"
#include "fwpack/voraImage_pack_plan.h"
#include "fwpack/voraImage_pack_printer.h"
#include "image/voraImage.h"

int image_check_files(const char* sourceDirectory) {
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        std::string path = std::string(sourceDirectory) + e->file;
        if (access(path.c_str(), F_OK) != 0) {
            // A name that is there but cannot be reached (a directory that may not be searched, a
            // path too long) is told with its reason first.
            if (errno != ENOENT) report_failure("cannot read source file", path, std::strerror(errno));
            std::printf("Err:%s is not found! \n", path.c_str());
            return -1;
        }
    }
    return 0;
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
        std::printf("ERR:find duplicated file(%s) but previous item not found\n", entry->file);
        return nullptr;
    }
    return nullptr;
}

namespace {

// Reports a failure on standard error, after what has been printed so far.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
    std::fflush(stdout);
    progress_clear();
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Reads the configuration file whole and parses it; its status goes to `st`. 0 or -1.
int read_configuration(const char* configPath, struct stat* st) {
    if (stat(configPath, st) != 0) {
        report("could not stat '%s'\n", configPath);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        // Its size says nothing about its text, and opening a named pipe would wait for a writer.
        report_failure("cannot read configuration file", configPath, "not a regular file");
        return -1;
    }
    FILE* f = std::fopen(configPath, "rb");
    if (!f) {
        // Ours says why; the second line is the packer's own.
        report_failure("cannot open configuration file", configPath, std::strerror(errno));
        report("failed to open canned file \n");
        return -1;
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    const size_t size = static_cast<size_t>(st->st_size);
    const std::unique_ptr<char, void (*)(void*)> text(static_cast<char*>(std::malloc(size ? size : 1)), std::free);
    if (!text) {
        report("allocate memccpy failed  at %s  %d \n", "voraImage", 571);
        return -1;
    }
    // A configuration that grew since its status was taken is read up to that size; one that
    // shrank is a read error.
    if (!vora_read_exact(f, text.get(), size)) {
        report("file read error [%s] \n", vora_io_error_text(f));
        return -1;
    }
    if (image_cfg_parse_named(text.get(), size, configPath) == -1) {
        report("image_cfg_parse error! \n");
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
        if (!out->replaces_special_file()) return 0;
        out->discard();
        notRegular = true;
        errno = 0;
    }
    const int error = errno;
    report_failure("cannot create target file", targetPath,
                   notRegular && error == 0 ? "not a regular file" : std::strerror(error));
    report("failed to create target file! \n");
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

// A failed write of the image: ours names the file, then the packer's own line.
std::string target_write_failure(const OutputFile& out, const char* fixed) {
    return failure_text("cannot write target file", out.path(), std::strerror(errno)) + "\n" +
           text_printf(fixed, std::strerror(errno));
}

void report_target_write_failure(const OutputFile& out, const char* fixed) {
    std::fflush(stdout);
    progress_clear();
    std::fputs(target_write_failure(out, fixed).c_str(), stderr);
}

// The digest's line comes before the write of its record, so a failed write is reported after it.
std::string record_write_failure(const OutputFile& out) {
    return target_write_failure(out, "write verify data to image file fail! [%s] \n");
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
    static void before_probe_message(void* self) {
        static_cast<PackRun*>(self)->printer_.print_ready();
        std::fflush(stdout);
        progress_clear();
    }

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
        report_target_write_failure(out_, "cannot write 64 bytes\n");
        return -1;
    }
    if (!write_zeros(out_, VORA_HEADER_SIZE, plan_.dataStart - VORA_HEADER_SIZE)) {
        report_target_write_failure(out_, "cannot write 128 bytes \n");
        return 619;
    }
    if (!reader_.ok() || !writer_.ok()) {
        report("allocate memccpy failed  at %s  %d \n", "voraImage", 624);
        return 625;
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
    if (!writer_.flush()) printer_.fail(plan_.lines, target_write_failure(out_, "write to image file fail! [%s] \n"));
    const bool printed = printer_.finish([this](size_t line) { waiting_for(line); });
    pool_.reset();  // every digest has ended
    return printed ? 0 : -1;
}

std::string PackRun::pack_line(const PackStep& step) const {
    return text_printf("pack [%-12s, %16s] from (%s)\n", step.naming->main_type, step.naming->sub_type,
                       plan_.sources[plan_.dataOf[step.entry]].path.c_str());
}

bool PackRun::copy_step(const PackStep& step) {
    PackSource& s = plan_.sources[step.source];
    PackRegion* region = s.region == kPackNone ? nullptr : &plan_.regions[s.region];
    const CopyOutcome r = copy_source(s, region, reader_, writer_, before_probe_message, this);
    if (r.kind == CopyOutcome::ok) return true;
    printer_.fail(step.line + 1, copy_failure_message(r, s.path, out_.path()));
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
        printer_.fail(firstLine, copy_failure_message(read_outcome(r.failure), s.path, out_.path()));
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
        report_failure("cannot write target file", out.path(), std::strerror(errno));
        std::printf("ERR:fail to update item info\n");
        return 761;
    }
    uint64_t at = plan.dataStart;
    for (const PackRegion& r : plan.regions) {
        crc = crc32_combine(crc32_zeros(crc, r.offset - at), r.crc, r.length);
        at = r.offset + r.length;
    }
    header.crc = crc;
    vora_header_store(&header, head);
    if (!out.write_at(head, sizeof head, 0)) {
        const int error = errno;
        report_failure("cannot write target file", out.path(), std::strerror(error));
        report("cannot write %u bytes [%s] [0x%p]\n", 64u, std::strerror(error), static_cast<void*>(&out));
        return -1;
    }
    // The image may end in a hole of its last source.
    if (!out.resize(plan.imageSize)) {
        report_target_write_failure(out, "write to image file fail! [%s] \n");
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
        report("invalid param! \n");
        return -1;
    }
    struct stat config;
    if (read_configuration(configPath, &config) != 0) return -1;
    if (image_check_files(sourceDirectory) != 0) {
        report("image check file error! \n");
        return -1;
    }
    OutputFile out;
    if (create_target(targetPath, &out) != 0) return -1;
    PackPlan plan;
    if (pack_plan_build(ImageDecoder->fileList, static_cast<uint32_t>(ImageDecoder->itemTotal), configPath,
                        sourceDirectory, &plan) != 0)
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
    std::printf("Size=0x%llxB[%lluM], crc=0x%x, Install image[%s] OK\n",
                static_cast<unsigned long long>(plan.imageSize),
                static_cast<unsigned long long>(plan.imageSize / 1048576), crc, targetPath);
    return 0;
}
