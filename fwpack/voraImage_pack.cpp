// The image packer (-r): reads image.cfg, copies every source file once into a new image, adds the
// digest records of the verify list and seals the image. The image is built under a temporary name
// beside the target and renamed over it only once it is complete, so a failed run leaves no target
// (or the previous one untouched).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "crc32.h"
#include "sha1.h"
#include "sparse_format.h"
#include "voraImage.h"
#include "voraImage_copy.h"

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

// For every file named by a verify-list entry, the chain entry that first names that file: its one
// copy also makes the digest that every later naming needs.
std::unordered_map<std::string, const filelist_t*> first_namings_needing_digest(const filelist_t* chain) {
    std::unordered_map<std::string, const filelist_t*> first;
    std::unordered_map<std::string, const filelist_t*> needed;
    for (const filelist_t* e = chain; e; e = e->next) {
        auto [it, inserted] = first.emplace(e->file, e);
        if (e->verify) needed.emplace(e->file, it->second);
    }
    return needed;
}

struct Digest {
    bool valid = false;
    bool empty = false;        // the file had no bytes: no digest can be made
    char record[49] = {};      // "sha1sum " and 40 hex digits
};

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

// Packs one chain entry: fills its table entry (and its VERIFY entry) and writes its data.
// 0 or -1, with the message of the failure.
struct PackRun {
    ImageWriter& out;
    CopyPipeline& copier;
    std::vector<_VoraFirmwareItem_s>& table;
    const std::unordered_map<std::string, const filelist_t*>& digestFor;
    std::unordered_map<const filelist_t*, Digest>& digests;
    const char* sourceDirectory;
    uint32_t count = 0;

    int pack_entry(filelist_t* entry);
    int add_verify_entry(filelist_t* entry, const std::string& path, const _VoraFirmwareItem_s* shared);
};

int PackRun::pack_entry(filelist_t* entry) {
    const std::string path = std::string(sourceDirectory) + entry->file;
    std::printf("pack [%-12s, %16s] from (%s)\n", entry->main_type, entry->sub_type, path.c_str());

    SourceFile src;
    if (!src.open(path)) {
        std::fprintf(stderr, "failed to open source file : %s \n", path.c_str());
        return -1;
    }
    if (!src.stat()) {
        std::fprintf(stderr, "stat %s failed!\n", path.c_str());
        return -1;
    }
    if (!src.is_regular()) {
        std::fprintf(stderr, "source %s is not a regular file\n", path.c_str());
        return -1;
    }

    _VoraFirmwareItem_s* item = &table[count];
    std::memset(item, 0, sizeof *item);
    item->itemSize = src.size();
    item->itemId = count;
    item->verify = 0;
    set_type(item->mainType, entry->main_type);
    set_type(item->subType, entry->sub_type);

    _VoraFirmwareItem_s* shared = previous_duplicated_item_id(ImageDecoder->fileList, entry, table.data(), item);
    // A table entry refers to the entry it shares by a 16-bit id; beyond that the file is stored
    // again rather than referred to wrongly.
    if (shared && shared->itemId > UINT16_MAX) shared = nullptr;
    if (shared) {
        item->dataOffset = shared->dataOffset;
        item->fileType = shared->fileType;
        item->isBackupItem = 1;
        item->backupItemId = static_cast<uint16_t>(shared->itemId);
    } else {
        item->dataOffset = align4(out.position());
        auto need = digestFor.find(entry->file);
        const bool hash = need != digestFor.end() && need->second == entry;
        CopyResult r = copier.copy(src, out, item->dataOffset, hash);
        if (r.status != CopyStatus::ok) {
            copier.report(r, path);
            return -1;
        }
        item->fileType = r.sparse ? VORA_FILETYPE_SPARSE : VORA_FILETYPE_NORMAL;
        if (hash) {
            Digest& d = digests[entry];
            d.valid = true;
            d.empty = r.bytes == 0;
            if (!d.empty) sha1_format_record(r.digest, d.record);
        }
    }
    src.close();

    if (entry->verify) {
        if (add_verify_entry(entry, path, shared) != 0) return -1;
    }
    ++count;
    return 0;
}

int PackRun::add_verify_entry(filelist_t* entry, const std::string& path, const _VoraFirmwareItem_s* shared) {
    ++count;
    _VoraFirmwareItem_s* v = &table[count];
    std::memset(v, 0, sizeof *v);
    v->itemSize = VORA_VERIFY_RECORD_SIZE;
    v->itemId = count;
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

    v->dataOffset = align4(out.position());
    // The digest comes from the one read that copied the file (the first naming of it).
    auto need = digestFor.find(entry->file);
    const Digest* d = need == digestFor.end() ? nullptr : &digests[need->second];
    uint8_t record[VORA_VERIFY_RECORD_SIZE] = {};
    if (!d || !d->valid) {
        // Cannot happen: every verify-list file is digested by its first copy.
        std::fprintf(stderr, "no digest was made for %s\n", path.c_str());
        return -1;
    }
    if (d->empty) {
        // An empty file has no digest; its record stays 48 zero bytes, as the format defines.
        std::printf("Fail to get file size for file %s, is file path right??\n", path.c_str());
    } else {
        std::memcpy(record, d->record, VORA_VERIFY_RECORD_SIZE);
        std::printf("gen sum for file %s is [%s]\n", path.c_str(), d->record);
    }
    if (!out.write_at(v->dataOffset, record, sizeof record)) {
        std::fprintf(stderr, "write verify data to image file fail! [%s] \n", std::strerror(errno));
        return -1;
    }
    return 0;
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

    TempTarget temp;
    if (!temp.create(targetPath)) {
        std::fprintf(stderr, "failed to create target file! \n");
        return -1;
    }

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

    CopyPipeline copier;
    if (!copier.ready()) {
        std::fprintf(stderr, "allocate memccpy failed  at %s  %d \n", "voraImage", 624);
        temp.discard();
        return 625;
    }

    std::vector<_VoraFirmwareItem_s> table(itemTotal);
    std::unordered_map<const filelist_t*, Digest> digests;
    const auto digestFor = first_namings_needing_digest(ImageDecoder->fileList);
    PackRun run{out, copier, table, digestFor, digests, sourceDirectory};

    for (filelist_t* e = ImageDecoder->fileList; e; e = e->next) {
        const uint32_t needed = e->verify ? 2u : 1u;
        if (run.count + needed > itemTotal) {
            // The parser reserves one entry per item line and one per verify-list line.
            std::fprintf(stderr, "image.cfg names more items than the table reserves\n");
            result = -1;
            break;
        }
        if (run.pack_entry(e) != 0) {
            result = -1;
            break;
        }
    }
    if (result != 0) {
        temp.discard();
        return result;
    }

    _VoraFirmwareImg_s header{};
    header.magic = VORA_IMAGE_MAGIC;
    header.version = VORA_IMAGE_VERSION;
    header.itemCount = run.count;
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

    if (!out.write_at(0, head.data(), VORA_HEADER_SIZE)) {
        std::fprintf(stderr, "cannot write %u bytes [%s] [0x%p]\n", 64u, std::strerror(errno),
                     static_cast<void*>(&out));
        temp.discard();
        return -1;
    }
    if (!out.write_at(VORA_HEADER_SIZE, head.data() + VORA_HEADER_SIZE, head.size() - VORA_HEADER_SIZE)) {
        std::printf("ERR:fail to update item info\n");
        temp.discard();
        return 761;
    }
    if (!out.finish() || !temp.commit(targetPath)) {
        std::fprintf(stderr, "failed to write target file %s [%s] \n", targetPath, std::strerror(errno));
        temp.discard();
        return -1;
    }

    std::printf("Size=0x%llxB[%lluM], crc=0x%x, Install image[%s] OK\n",
                static_cast<unsigned long long>(header.imageSize),
                static_cast<unsigned long long>(header.imageSize / 1048576), header.crc, targetPath);
    return 0;
}
