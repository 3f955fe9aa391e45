// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image packer (-r): reads image.cfg, copies every source file once into a new image, adds the
// digest records of the verify list and seals the image. The image is built under a temporary name
// beside the target and renamed over it only once it is complete, so a failed run leaves no target
// (or the previous one untouched).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crc32.h"
#include "sha1.h"
#include "voraImage.h"
#include "voraImage_copy.h"
#include "voraImage_progress.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The temporary output file.

// Path of the temporary file, for the signal handler: it removes the file if the run is cut short.
char* g_tempPath = nullptr;

void remove_temp_and_reraise(int sig) {
    if (g_tempPath) unlink(g_tempPath);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct TempTarget {
    std::string path;  // the temporary file
    int fd = -1;

    // Creates the temporary file in the directory of `target`, with the mode an ordinary create
    // would give (or the existing target's mode).
    bool create(const std::string& target) {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        path = dir + "." + base + ".XXXXXX";
        g_tempPath = path.data();
        std::signal(SIGINT, remove_temp_and_reraise);
        std::signal(SIGTERM, remove_temp_and_reraise);
        std::signal(SIGHUP, remove_temp_and_reraise);
        // Past a file size limit a write should fail with EFBIG and be reported, not kill the run.
        std::signal(SIGXFSZ, SIG_IGN);
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            g_tempPath = nullptr;
            return false;
        }
        struct stat st;
        mode_t mode;
        if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
        } else {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd, mode) != 0) { /* the image is still sound; the mode is only a nicety */ }
        return true;
    }

    // Removes the temporary file (after a failure).
    void discard() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!path.empty()) unlink(path.c_str());
        g_tempPath = nullptr;
    }

    // Closes the file and renames it over the target; false (errno set) on failure.
    bool commit(const std::string& target) {
        int rc = close(fd);
        fd = -1;
        if (rc != 0) return false;
        if (rename(path.c_str(), target.c_str()) != 0) return false;
        g_tempPath = nullptr;
        path.clear();
        return true;
    }
};

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

void set_type(char field[VORA_TYPE_LEN], const char* text) {
    std::memset(field, 0, VORA_TYPE_LEN);
    std::memcpy(field, text, strnlen(text, VORA_TYPE_LEN - 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int image_check_files(const char* sourceDirectory) {
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        std::string path = std::string(sourceDirectory) + e->file;
        if (access(path.c_str(), F_OK) != 0) {
            std::printf("Err:%s is not found! \n", path.c_str());
            return -1;
        }
    }
    return 0;
}

_VoraFirmwareItem_s* previous_duplicated_item_id(filelist_t* fileList, filelist_t* entry,
                                                 _VoraFirmwareItem_s* tableStart,
                                                 _VoraFirmwareItem_s* tableCursor) {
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

// Reads the configuration file whole and parses it. 0 or -1, with the message of the failure.
int read_configuration(const char* configPath) {
    struct stat st;
    if (stat(configPath, &st) != 0) {
        std::fprintf(stderr, "could not stat '%s'\n", configPath);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // Its size says nothing about its text, and opening a named pipe would wait for a writer.
        std::fprintf(stderr, "configuration file %s is not a regular file\n", configPath);
        return -1;
    }
    FILE* f = std::fopen(configPath, "rb");
    if (!f) {
        std::fprintf(stderr, "failed to open canned file \n");
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    if (!text) {
        std::fprintf(stderr, "allocate memccpy failed  at %s  %d \n", "voraImage", 571);
        std::fclose(f);
        return -1;
    }
    errno = 0;
    size_t got = std::fread(text, 1, size, f);
    // A configuration that grew since stat is read only up to its stat size, as a whole-file read
    // of that size would; one that shrank is a read error.
    if (got != size) {
        std::fprintf(stderr, "file read error [%s] \n", vora_io_error_text(f));
        std::free(text);
        std::fclose(f);
        return -1;
    }
    std::fclose(f);
    int rc = image_cfg_parse(text, size);
    std::free(text);
    if (rc == -1) {
        std::fprintf(stderr, "image_cfg_parse error! \n");
        return -1;
    }
    return 0;
}

// The digest of one file, as its first naming's copy makes it.
struct Digest {
    enum State { none, pending, ready, empty } state = none;
    size_t job = 0;            // pending: index into the run's jobs
    char record[49] = {};      // ready: "sha1sum " and 40 hex digits
};

// Standard output of the run, in order. A line that waits for a digest holds back the lines after
// it, so the output reads exactly as if every digest had been made in its turn.
class OrderedOutput {
public:
    void print(std::string text) { lines_.push_back({std::move(text), nullptr, {}}); }
    // "gen sum for file PATH is [RECORD]", once `digest` is ready.
    void print_digest(const Digest* digest, std::string path) {
        lines_.push_back({{}, digest, std::move(path)});
    }
    // Prints the lines that no longer wait.
    void flush() {
        if (lines_.empty() || (lines_[0].digest && lines_[0].digest->state == Digest::pending)) return;
        progress_clear();
        size_t i = 0;
        for (; i < lines_.size(); ++i) {
            const Line& l = lines_[i];
            if (l.digest && l.digest->state == Digest::pending) break;
            if (l.digest) {
                std::printf("gen sum for file %s is [%s]\n", l.path.c_str(), l.digest->record);
            } else {
                std::fputs(l.text.c_str(), stdout);
            }
        }
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }

private:
    struct Line {
        std::string text;
        const Digest* digest;
        std::string path;
    };
    std::vector<Line> lines_;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// One run of the packer over the chain: fills the table and writes the data area. Digests run on
// worker threads while later sources are copied; at most kMaxJobs at a time.
class PackRun {
public:
    PackRun(ImageWriter& out, std::vector<_VoraFirmwareItem_s>& table, const char* sourceDirectory)
        : out_(out), table_(table), sourceDirectory_(sourceDirectory) {}

    bool init();
    ~PackRun() { std::free(block_); }

    // 0 or -1, with the message of the failure.
    int pack_entry(filelist_t* entry);
    // Waits for every digest, fills their records and prints everything held back. false when a
    // record cannot be written (reported).
    bool drain();
    uint32_t count() const { return count_; }

private:
    static constexpr size_t kMaxJobs = 4;
    struct Job {
        DigestJob digest;
        Digest* result = nullptr;
        std::vector<size_t> tickets;  // reserved record places waiting for this digest
        bool live = false;
    };

    int add_verify_entry(filelist_t* entry, const std::string& path, const _VoraFirmwareItem_s* shared);
    bool resolve(size_t job);
    bool poll();
    Job* new_job();
    // Everything held back goes out before a message on standard error.
    void before_error() {
        drain();
        std::fflush(stdout);
        progress_clear();
    }
    static void before_probe_message(void* self) { static_cast<PackRun*>(self)->before_error(); }

    ImageWriter& out_;
    std::vector<_VoraFirmwareItem_s>& table_;
    const char* sourceDirectory_;
    uint32_t count_ = 0;
    uint8_t* block_ = nullptr;
    OrderedOutput output_;
    std::unordered_map<std::string, const filelist_t*> firstNaming_;
    std::unordered_set<std::string> verified_;  // files named in the verify list
    std::unordered_map<const filelist_t*, Digest> digests_;
    std::vector<std::unique_ptr<Job>> jobs_;
    bool writeFailed_ = false;
};

bool PackRun::init() {
    block_ = static_cast<uint8_t*>(std::aligned_alloc(4096, VORA_COPY_BLOCK));
    for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        firstNaming_.emplace(e->file, e);
        if (e->verify) verified_.insert(e->file);
    }
    return block_ != nullptr;
}

bool PackRun::resolve(size_t index) {
    Job& job = *jobs_[index];
    const uint8_t* digest = job.digest.wait();
    sha1_format_record(digest, job.result->record);
    job.result->state = Digest::ready;
    bool ok = true;
    for (size_t t : job.tickets) {
        if (!out_.fill(t, job.result->record)) {
            if (!writeFailed_) {
                output_.flush();
                std::fflush(stdout);
                std::fprintf(stderr, "write verify data to image file fail! [%s] \n", std::strerror(errno));
            }
            writeFailed_ = true;
            ok = false;
        }
    }
    jobs_[index].reset();  // its blocks go back now
    return ok;
}

bool PackRun::poll() {
    bool ok = true;
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i] && jobs_[i]->digest.done()) ok = resolve(i) && ok;
    output_.flush();
    return ok;
}

bool PackRun::drain() {
    bool ok = true;
    // A job still taking input belongs to the copy in progress (a drain from inside it): its
    // lines come later, and waiting for it here would wait for ever.
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i] && jobs_[i]->digest.input_closed()) ok = resolve(i) && ok;
    output_.flush();
    return ok && !writeFailed_;
}

PackRun::Job* PackRun::new_job() {
    size_t live = 0, oldest = jobs_.size();
    for (size_t i = 0; i < jobs_.size(); ++i) {
        if (!jobs_[i]) continue;
        ++live;
        if (oldest == jobs_.size()) oldest = i;
    }
    if (live >= kMaxJobs) resolve(oldest);
    jobs_.push_back(std::make_unique<Job>());
    return jobs_.back().get();
}

int PackRun::pack_entry(filelist_t* entry) {
    if (!poll()) return -1;
    const std::string path = std::string(sourceDirectory_) + entry->file;
    output_.print(format("pack [%-12s, %16s] from (%s)\n", entry->main_type, entry->sub_type, path.c_str()));

    SourceFile src;
    if (!src.open(path)) {
        before_error();
        std::fprintf(stderr, "failed to open source file : %s \n", path.c_str());
        return -1;
    }
    if (!src.stat()) {
        before_error();
        std::fprintf(stderr, "stat %s failed!\n", path.c_str());
        return -1;
    }
    if (!src.is_regular()) {
        before_error();
        std::fprintf(stderr, "source %s is not a regular file\n", path.c_str());
        return -1;
    }

    _VoraFirmwareItem_s* item = &table_[count_];
    std::memset(item, 0, sizeof *item);
    item->itemSize = src.size();
    item->itemId = count_;
    item->verify = 0;
    set_type(item->mainType, entry->main_type);
    set_type(item->subType, entry->sub_type);

    const bool first = firstNaming_[entry->file] == entry;
    // Only a repeated file can make the lookup print; what it prints must not overtake held lines.
    if (!first) drain();
    _VoraFirmwareItem_s* shared = previous_duplicated_item_id(ImageDecoder->fileList, entry, table_.data(), item);
    // A table entry refers to the entry it shares by a 16-bit id; beyond that the file is stored
    // again rather than referred to wrongly.
    if (shared && shared->itemId > UINT16_MAX) shared = nullptr;
    if (shared) {
        item->dataOffset = shared->dataOffset;
        item->fileType = shared->fileType;
        item->isBackupItem = 1;
        item->backupItemId = static_cast<uint16_t>(shared->itemId);
    } else {
        item->dataOffset = align4(out_.position());
        // The first naming of a verified file digests it while copying; every later naming that
        // needs its record takes it from there.
        Job* job = nullptr;
        if (first && verified_.count(entry->file)) {
            Digest& d = digests_[entry];
            if (src.size() == 0) {
                d.state = Digest::empty;
            } else {
                job = new_job();
                job->result = &d;
                d.state = Digest::pending;
                d.job = jobs_.size() - 1;
            }
        }
        CopyResult r = copy_source(src, out_, item->dataOffset, job ? &job->digest : nullptr, block_,
                                   before_probe_message, this);
        if (r.status != CopyStatus::ok) {
            before_error();
            report_copy_failure(r, path);
            return -1;
        }
        item->fileType = r.sparse ? VORA_FILETYPE_SPARSE : VORA_FILETYPE_NORMAL;
    }
    src.close();

    if (entry->verify && add_verify_entry(entry, path, shared) != 0) return -1;
    ++count_;
    return 0;
}

int PackRun::add_verify_entry(filelist_t* entry, const std::string& path, const _VoraFirmwareItem_s* shared) {
    ++count_;
    _VoraFirmwareItem_s* v = &table_[count_];
    std::memset(v, 0, sizeof *v);
    v->itemSize = VORA_VERIFY_RECORD_SIZE;
    v->itemId = count_;
    set_type(v->mainType, "VERIFY");
    set_type(v->subType, entry->sub_type);
    v->fileType = VORA_FILETYPE_NORMAL;
    v->verify = 1;

    if (shared) {
        const _VoraFirmwareItem_s* next = shared + 1;
        if (next < v && next->itemId <= UINT16_MAX &&
            std::strncmp(next->subType, shared->subType, VORA_TYPE_LEN) == 0 &&
            std::strncmp(next->mainType, "VERIFY", VORA_TYPE_LEN) == 0) {
            v->dataOffset = next->dataOffset;
            v->isBackupItem = 1;
            v->backupItemId = static_cast<uint16_t>(next->itemId);
            return 0;
        }
    }

    v->dataOffset = align4(out_.position());
    Digest& d = digests_[firstNaming_[entry->file]];
    switch (d.state) {
        case Digest::empty: {
            // An empty file has no digest; its record stays 48 zero bytes, as the format defines.
            output_.print(format("Fail to get file size for file %s, is file path right??\n", path.c_str()));
            const uint8_t zeros[VORA_VERIFY_RECORD_SIZE] = {};
            if (!out_.append_at(v->dataOffset, zeros, sizeof zeros)) break;
            return 0;
        }
        case Digest::ready:
            output_.print_digest(&d, path);
            if (!out_.append_at(v->dataOffset, d.record, VORA_VERIFY_RECORD_SIZE)) break;
            return 0;
        case Digest::pending: {
            size_t ticket = 0;
            output_.print_digest(&d, path);
            if (!out_.reserve_at(v->dataOffset, VORA_VERIFY_RECORD_SIZE, &ticket)) break;
            jobs_[d.job]->tickets.push_back(ticket);
            return 0;
        }
        case Digest::none:
            before_error();
            std::fprintf(stderr, "no digest was made for %s\n", path.c_str());
            return -1;
    }
    before_error();
    std::fprintf(stderr, "write verify data to image file fail! [%s] \n", std::strerror(errno));
    return -1;
}

}  // namespace

int image_pack(const char* configPath, const char* sourceDirectory, const char* targetPath) {
    if (!configPath || !sourceDirectory || !targetPath) {
        std::fprintf(stderr, "invalid param! \n");
        return -1;
    }
    if (read_configuration(configPath) != 0) return -1;
    if (image_check_files(sourceDirectory) != 0) {
        std::fprintf(stderr, "image check file error! \n");
        return -1;
    }

    // The image is written beside the file the target names (through a symbolic link, as an
    // ordinary write would go) and renamed over it at the end, which needs a regular file there.
    std::string finalPath = targetPath;
    struct stat st;
    if (lstat(targetPath, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(targetPath, nullptr)) {
            finalPath = real;
            std::free(real);
        }
    }
    if (stat(finalPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "target %s is not a regular file\n", targetPath);
        std::fprintf(stderr, "failed to create target file! \n");
        return -1;
    }
    TempTarget temp;
    if (!temp.create(finalPath)) {
        std::fprintf(stderr, "failed to create target file! \n");
        return -1;
    }

    // The progress line (on a terminal) counts the bytes of every file copied, and once more the
    // bytes of every file digested.
    uint64_t copyTotal = 0;
    {
        std::unordered_map<std::string, int> seen;  // file -> 1 copied, 2 copied and digested
        for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
            int& times = seen[e->file];
            if (times == 0 || (times == 1 && e->verify)) times = e->verify ? 2 : 1;
        }
        for (const auto& [file, times] : seen) {
            struct stat s;
            const std::string path = std::string(sourceDirectory) + file;
            if (stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode)) copyTotal += static_cast<uint64_t>(s.st_size) * times;
        }
    }
    struct ProgressRun {
        explicit ProgressRun(uint64_t total) { progress_start("packing", total); }
        ~ProgressRun() { progress_finish(); }
    } progressRun(copyTotal);

    const uint32_t itemTotal = static_cast<uint32_t>(ImageDecoder->itemTotal);
    const uint64_t dataStart = VORA_HEADER_SIZE + static_cast<uint64_t>(itemTotal) * VORA_ITEM_SIZE;
    ImageWriter out(temp.fd);
    int result = 0;

    // The header and the table are reserved with zeros first and filled at the end.
    if (!out.write_zeros(VORA_HEADER_SIZE)) {
        std::fprintf(stderr, "cannot write %u bytes\n", 64u);
        temp.discard();
        return -1;
    }
    if (!out.write_zeros(dataStart - VORA_HEADER_SIZE)) {
        std::fprintf(stderr, "cannot write %d bytes \n", 128);
        temp.discard();
        return 619;
    }
    out.start_checksum();

    std::vector<_VoraFirmwareItem_s> table(itemTotal);
    PackRun run(out, table, sourceDirectory);
    if (!run.init()) {
        std::fprintf(stderr, "allocate memccpy failed  at %s  %d \n", "voraImage", 624);
        temp.discard();
        return 625;
    }

    for (filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        const uint32_t needed = e->verify ? 2u : 1u;
        if (run.count() + needed > itemTotal) {
            // The parser reserves one entry per item line and one per verify-list line.
            run.drain();
            std::fprintf(stderr, "image.cfg names more items than the table reserves\n");
            result = -1;
            break;
        }
        if (run.pack_entry(e) != 0) {
            result = -1;
            break;
        }
    }
    if (result == 0 && !run.drain()) result = -1;
    if (result != 0) {
        temp.discard();
        return result;
    }

    _VoraFirmwareImg_s header{};
    header.magic = VORA_IMAGE_MAGIC;
    header.version = VORA_IMAGE_VERSION;
    header.itemCount = run.count();
    header.imageSize = out.position();
    header.crcOffset = VORA_CRC_OFFSET;

    // The seal: the checksum of header bytes 4..63 and the table, combined with the checksum of the
    // data area kept while it was written.
    std::vector<uint8_t> head(dataStart);
    for (uint32_t i = 0; i < itemTotal; ++i)
        vora_item_store(&table[i], head.data() + VORA_HEADER_SIZE + static_cast<size_t>(i) * VORA_ITEM_SIZE);
    vora_header_store(&header, head.data());
    uint32_t crc = crc32(CRC_INIT, head.data() + VORA_CRC_OFFSET, head.size() - VORA_CRC_OFFSET);
    header.crc = crc32_combine(crc, out.data_checksum(), out.position() - dataStart);
    vora_header_store(&header, head.data());

    if (!out.overwrite(0, head.data(), VORA_HEADER_SIZE)) {
        std::fprintf(stderr, "cannot write %u bytes [%s] [0x%p]\n", 64u, std::strerror(errno),
                     static_cast<void*>(&out));
        temp.discard();
        return -1;
    }
    if (!out.overwrite(VORA_HEADER_SIZE, head.data() + VORA_HEADER_SIZE, head.size() - VORA_HEADER_SIZE)) {
        std::printf("ERR:fail to update item info\n");
        temp.discard();
        return 761;
    }
    if (!out.finish() || !temp.commit(finalPath)) {
        std::fprintf(stderr, "failed to write target file %s [%s] \n", targetPath, std::strerror(errno));
        temp.discard();
        return -1;
    }

    progress_finish();
    std::printf("Size=0x%llxB[%lluM], crc=0x%x, Install image[%s] OK\n",
                static_cast<unsigned long long>(header.imageSize),
                static_cast<unsigned long long>(header.imageSize / 1048576), header.crc, targetPath);
    return 0;
}
