// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Fuzz target: reading an image. The input is the image file. Unless the low bit of its first
// byte is set, the harness seals it first (writes the right checksum into bytes 0 to 3), so that
// hostile tables get past the check and reach the item operations and the unpacker.
//
// Each input is then read three ways, each with a decoder record of its own:
//   1. image_check, whose verdict must be the harness's own checksum comparison;
//   2. every item operation (count, next item, open by pair, read in pieces, seek, size, type,
//      backup test), each result compared with the harness's own reading of the table and data;
//   3. image_unpack into a scratch directory: nothing may appear outside it, nothing but plain
//      files inside its out directory and no temporary file, nothing at all when the check failed
//      or the items would hold more bytes than the image; whatever the outcome, every item file
//      holds exactly the bytes of an item of its name and every line of image.cfg names a file
//      that is there; after a success every item has its file and image.cfg parses back into the
//      items;
//   4. image_extract of each of the first entries by its id to a file: it fails with no file, or
//      writes exactly the entry's bytes (no temporary file either way);
//   5. image_sbom in both formats to a file: written exactly when the table and every item lie
//      inside the file and the items' distinct data is no longer than it, refused with no file
//      otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fwpack/commands.h"
#include "fwpack/sbom.h"
#include "image/voraImage.h"
#include "support.h"

namespace {

constexpr uint32_t kMagic = 0x27B51956u;
constexpr size_t kHeader = 64, kItem = 128;

// The harness's reading of one table entry.
struct Entry {
    uint32_t itemId, fileType;
    uint64_t dataOffset, itemSize;
    char main[33], sub[33];  // as the 32-byte fields, terminated here
    uint32_t verify;
    uint16_t isBackupItem, backupItemId;
};

struct Image {
    const uint8_t* bytes;
    size_t size;
    bool hasHeader;
    uint32_t crc, magic, crcOffset, itemCount;
    bool tableInFile;            // the whole table lies inside the file
    std::vector<Entry> entries;  // the entries that lie inside the file

    explicit Image(const std::string& b)
        : bytes(reinterpret_cast<const uint8_t*>(b.data())), size(b.size()), hasHeader(b.size() >= kHeader) {
        crc = hasHeader ? fuzz::le32(bytes) : 0;
        magic = hasHeader ? fuzz::le32(bytes + 8) : 0;
        crcOffset = hasHeader ? fuzz::le32(bytes + 20) : 0;
        itemCount = hasHeader ? fuzz::le32(bytes + 24) : 0;
        tableInFile = hasHeader && kHeader + uint64_t{itemCount} * kItem <= size;
        for (uint64_t i = 0; hasHeader && i < itemCount && kHeader + (i + 1) * kItem <= size; ++i) {
            const uint8_t* p = bytes + kHeader + i * kItem;
            Entry e{};
            e.itemId = fuzz::le32(p);
            e.fileType = fuzz::le32(p + 4);
            e.dataOffset = fuzz::le64(p + 16);
            e.itemSize = fuzz::le64(p + 24);
            // As image_get_next_item hands the types out: the bytes after the first NUL zeroed.
            std::strncpy(e.main, reinterpret_cast<const char*>(p + 32), 32);
            std::strncpy(e.sub, reinterpret_cast<const char*>(p + 64), 32);
            e.verify = fuzz::le32(p + 96);
            e.isBackupItem = static_cast<uint16_t>(p[100] | p[101] << 8);
            e.backupItemId = static_cast<uint16_t>(p[102] | p[103] << 8);
            entries.push_back(e);
        }
    }

    // The checksum the check computes: from crcOffset to the end of the file.
    uint32_t computed_crc() const {
        return crcOffset >= size ? 0xFFFFFFFFu : fuzz::crc_bitwise(0xFFFFFFFFu, bytes + crcOffset, size - crcOffset);
    }
    bool sound() const { return hasHeader && magic == kMagic && computed_crc() == crc; }
};

// The entry image_open_item must return for the pair: the first match, over whole 32-byte fields.
const Entry* first_with_pair(const Image& img, const char* main, const char* sub) {
    if (!img.tableInFile || img.magic != kMagic) return nullptr;
    for (const Entry& e : img.entries) {
        if (std::strncmp(e.main, main, 32) == 0 && std::strncmp(e.sub, sub, 32) == 0) return &e;
    }
    return nullptr;
}

// One read through the handle, compared with the bytes the harness expects at its cursor.
void checked_read(FILE* f, _VoraFirmwareItem_s* h, const Image& img, uint32_t want, std::vector<uint8_t>& buf) {
    const uint64_t cursor = h->curOffset;
    uint32_t expected = 0;
    if (cursor < h->itemSize) {
        const uint64_t left = h->itemSize - cursor;
        expected = want < left ? want : static_cast<uint32_t>(left);
        uint64_t at = 0, end = 0;
        if (__builtin_add_overflow(h->dataOffset, cursor, &at) || __builtin_add_overflow(at, expected, &end) ||
            end > img.size) {
            expected = 0;  // the read fails: past the end of the file
        }
    }
    buf.assign(want ? want : 1, 0xA5);
    const uint32_t got = image_read_item_data(f, h, buf.data(), want);
    fuzz::require(got == expected, "image_read_item_data returned an unexpected count");
    if (got) {
        fuzz::require(std::memcmp(buf.data(), img.bytes + h->dataOffset + cursor, got) == 0,
                      "image_read_item_data returned other bytes than the image holds");
        fuzz::require(h->curOffset == cursor + got, "the read did not advance the cursor by its count");
    } else {
        fuzz::require(h->curOffset == cursor, "a read of nothing moved the cursor");
    }
}

void exercise_handle(FILE* f, _VoraFirmwareItem_s* h, const Entry& e, const Image& img) {
    fuzz::require(h->itemId == e.itemId && h->dataOffset == e.dataOffset && h->itemSize == e.itemSize &&
                      h->fileType == e.fileType && h->isBackupItem == e.isBackupItem &&
                      h->backupItemId == e.backupItemId && h->verify == e.verify,
                  "the handle differs from its table entry");
    fuzz::require(h->curOffset == 0, "a fresh handle does not start at 0");
    fuzz::require(image_get_item_size(h) == e.itemSize, "image_get_item_size");
    fuzz::require(image_get_item_type(h) == static_cast<int>(e.fileType), "image_get_item_type");
    uint32_t backupId = 0xFFFFFFFFu;
    fuzz::require(is_item_backup_for_other_item(h, &backupId) == e.isBackupItem && backupId == e.backupItemId,
                  "is_item_backup_for_other_item");

    // Read in pieces of varied sizes, a bounded amount in all.
    std::vector<uint8_t> buf;
    static const uint32_t kPieces[] = {1, 7, 4096, 3, 65536, 0, 100000};
    uint64_t total = 0;
    for (size_t i = 0; total < (1u << 20) && i < 64; ++i) {
        const uint64_t before = h->curOffset;
        checked_read(f, h, img, kPieces[i % 7], buf);
        total += h->curOffset - before;
        if (h->curOffset == before && kPieces[i % 7] != 0) break;
    }

    // Seeks from every origin, with offsets at the edges, each followed by a read.
    const int64_t backToStart = e.itemSize <= static_cast<uint64_t>(INT64_MAX) ? -static_cast<int64_t>(e.itemSize) : 0;
    const int64_t kOffsets[] = {0, 1, -1, 5, INT64_MAX, INT64_MIN, backToStart};
    for (int whence : {SEEK_SET, SEEK_CUR, SEEK_END, 7}) {
        for (int64_t off : kOffsets) {
            const uint64_t before = h->curOffset;
            const int rc = image_seek_item(f, h, off, whence);
            if (whence == 7) {
                fuzz::require(rc == -1 && h->curOffset == before, "a seek with a bad origin succeeded");
                continue;
            }
            if (rc != 0) {
                fuzz::require(h->curOffset == before, "a failed seek moved the cursor");
                continue;
            }
            const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? before : e.itemSize;
            fuzz::require(h->curOffset == base + static_cast<uint64_t>(off), "the seek set the wrong cursor");
            checked_read(f, h, img, 16, buf);
        }
    }
}

void check_and_items(const std::string& path, const Image& img, bool* soundOut) {
    fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
    FILE* f = image_open(path.c_str());
    fuzz::require(f != nullptr, "image_open failed on a readable file");

    const int check = image_check(f);
    *soundOut = check == 0;
    fuzz::require(check == (img.sound() ? 0 : -1), "the check's verdict differs from the checksum comparison");

    const int64_t count = image_get_item_count(f, nullptr);
    fuzz::require(count == (img.hasHeader ? static_cast<int64_t>(img.itemCount) : -1), "image_get_item_count(null)");
    int64_t verifies = 0;
    for (const Entry& e : img.entries) verifies += std::strncmp(e.main, "VERIFY", 6) == 0;
    fuzz::require(image_get_item_count(f, "VERIFY") == (img.tableInFile ? verifies : -1),
                  "image_get_item_count(VERIFY)");

    for (uint32_t i = 0; i < img.itemCount && i < 40; ++i) {
        char main[33] = {}, sub[33] = {};
        const int rc = image_get_next_item(f, i, main, sub);
        fuzz::require(rc == (i < img.entries.size() ? 0 : -1), "image_get_next_item");
        if (rc != 0) break;
        fuzz::require(std::memcmp(main, img.entries[i].main, 32) == 0 && std::memcmp(sub, img.entries[i].sub, 32) == 0,
                      "image_get_next_item copied other types");
        _VoraFirmwareItem_s* h = image_open_item(f, main, sub);
        const Entry* e = first_with_pair(img, main, sub);
        fuzz::require((h != nullptr) == (e != nullptr), "image_open_item found or missed the pair wrongly");
        if (h) exercise_handle(f, h, *e, img);
        image_close_item(h);
    }
    if (img.hasHeader) {
        char main[32], sub[32];
        fuzz::require(image_get_next_item(f, img.itemCount, main, sub) == -1, "an index past the table was read");
        // A pair no entry holds.
        fuzz::require(image_open_item(f, "no such main type", "no such sub") == nullptr ||
                          first_with_pair(img, "no such main type", "no such sub"),
                      "image_open_item returned an entry for a pair that is not there");
    }
    image_close(f);
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
}

bool is_verify(const Entry& e) { return std::strcmp(e.main, "VERIFY") == 0; }

std::string file_name(const Entry& e) { return std::string(e.sub) + "." + e.main; }

// An entry whose data the unpack writes to a file of its own.
bool has_file(const Entry& e) { return !is_verify(e) && e.isBackupItem != 1; }

bool holds_item(const Image& img, const Entry& e, const std::string& bytes) {
    uint64_t end = 0;
    if (bytes.size() != e.itemSize) return false;
    if (e.itemSize == 0) return true;
    return !__builtin_add_overflow(e.dataOffset, e.itemSize, &end) && end <= img.size &&
           std::memcmp(bytes.data(), img.bytes + e.dataOffset, e.itemSize) == 0;
}

// The bytes the item files would hold; more than the image holds is refused before anything is
// written.
bool overlaps_beyond_the_image(const Image& img) {
    uint64_t total = 0;
    for (const Entry& e : img.entries) {
        if (has_file(e) && __builtin_add_overflow(total, e.itemSize, &total)) return true;
    }
    return total > img.size;
}

// Whatever the outcome: plain files only, none temporary, each item file whole (the bytes of an
// item of its name), and each line of an image.cfg that parses naming a file that is there.
void check_any_outcome(const fuzz::Scratch& s, const Image& img) {
    std::map<std::string, std::string> files;
    for (const std::string& name : s.entries("out")) {
        fuzz::require(name.back() != '/', "the unpack made a directory");
        bool itemName = false;  // an item's own file may have a name like a temporary one
        for (const Entry& e : img.entries) itemName = itemName || (has_file(e) && file_name(e) == name);
        fuzz::require(itemName || name.rfind(".fwtmp-", 0) != 0, "the unpack left a temporary file");
        fuzz::require(fuzz::read_file(s / ("out/" + name), &files[name]), "an unpacked file cannot be read");
    }
    for (const auto& [name, bytes] : files) {
        if (name == "image.cfg") continue;
        bool whole = false;
        for (const Entry& e : img.entries)
            whole = whole || (has_file(e) && file_name(e) == name && holds_item(img, e, bytes));
        fuzz::require(whole, "an item file is not the whole data of an item of its name");
    }
    const auto cfg = files.find("image.cfg");
    if (cfg == files.end()) return;
    fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
    if (image_cfg_parse(cfg->second.data(), cfg->second.size()) == 0) {
        for (const filelist_t* l = ImageDecoder->fileList; l; l = l->next) {
            fuzz::require(files.count(l->file) == 1, "an image.cfg line names a file that is not there");
        }
    }
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
}

// After a successful unpack: the item files hold the items' bytes, and image.cfg parses back
// into one line per item, in its list, naming the file that holds its data.
void check_unpacked(const fuzz::Scratch& s, const Image& img) {
    std::map<std::string, std::string> files;
    for (const std::string& name : s.entries("out")) {
        fuzz::require(name.back() != '/', "the unpack made a directory");
        std::string bytes;
        fuzz::require(fuzz::read_file(s / ("out/" + name), &bytes), "an unpacked file cannot be read");
        files[name] = bytes;
    }
    fuzz::require(files.count("image.cfg") == 1, "a successful unpack wrote no image.cfg");
    size_t items = 0;
    for (size_t i = 0; i < img.entries.size(); ++i) {
        const Entry& e = img.entries[i];
        if (is_verify(e)) continue;
        ++items;
        if (e.isBackupItem == 1) continue;  // any other value is not a backup to the unpacker
        auto it = files.find(file_name(e));
        fuzz::require(it != files.end(), "an item has no file");
        fuzz::require(holds_item(img, e, it->second), "an item file differs from the item's bytes");
    }
    fuzz::require(files.size() <= items + 1, "the unpack wrote more files than there are items");

    const std::string& cfg = files["image.cfg"];
    fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
    const int rc = image_cfg_parse(cfg.data(), cfg.size());
    if (items == 0) {
        fuzz::require(rc == -1, "an image.cfg without items parsed");
    } else {
        fuzz::require(rc == 0, "the image.cfg written by the unpack does not parse");
        std::map<std::pair<std::string, std::string>, const filelist_t*> lines;
        for (const filelist_t* l = ImageDecoder->fileList; l; l = l->next) lines[{l->main_type, l->sub_type}] = l;
        fuzz::require(lines.size() == items, "image.cfg has another number of items");
        for (size_t i = 0; i < img.entries.size(); ++i) {
            const Entry& e = img.entries[i];
            if (is_verify(e)) continue;
            auto it = lines.find({e.main, e.sub});
            fuzz::require(it != lines.end(), "an item is missing from image.cfg");
            const bool verifyList = i + 1 < img.entries.size() && is_verify(img.entries[i + 1]) &&
                                    std::strcmp(img.entries[i + 1].sub, e.sub) == 0;
            fuzz::require(it->second->verify == (verifyList ? 1 : 0), "an item is in the wrong list of image.cfg");
            const Entry& holder = e.isBackupItem == 1 ? img.entries.at(e.backupItemId) : e;
            fuzz::require(file_name(holder) == it->second->file, "an image.cfg line names the wrong file");
        }
    }
    image_cfg_free();
    VoraImage_Final(ImageDecoder);
}

void check_extracts(const fuzz::Scratch& s, const Image& img) {
    if (mkdir((s / "x").c_str(), 0755) != 0) fuzz::fail("mkdir x");
    const std::string out = s / "x/item";
    for (uint32_t i = 0; i < img.entries.size() && i < 8; ++i) {
        int rc;
        {
            fuzz::Guarded guard(s / "x");
            fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
            rc = image_extract((s / "image").c_str(), ItemChoice{nullptr, nullptr, true, i}, out.c_str());
            VoraImage_Final(ImageDecoder);
        }
        const std::vector<std::string> left = s.entries("x");
        fuzz::require(left == (rc == 0 ? std::vector<std::string>{"item"} : std::vector<std::string>{}),
                      "-x left other files than its output, or failed with an output");
        std::string bytes;
        if (rc == 0) {
            fuzz::require(fuzz::read_file(out, &bytes) && holds_item(img, img.entries[i], bytes),
                          "-x wrote other bytes than the entry's");
            unlink(out.c_str());
        }
    }
}

// Whether a bill of materials of the image can be made: a header with the magic number, the whole
// table inside the file, every item's data too, and the distinct spans no longer than the file.
bool describable(const Image& img) {
    if (!img.tableInFile || img.magic != kMagic) return false;
    std::set<std::pair<uint64_t, uint64_t>> spans;
    uint64_t total = 0;
    for (const Entry& e : img.entries) {
        if (e.itemSize == 0) continue;
        if (e.dataOffset > img.size || e.itemSize > img.size - e.dataOffset) return false;
        if (spans.insert({e.dataOffset, e.itemSize}).second) total += e.itemSize;
    }
    return total <= img.size;
}

void check_sbom(const fuzz::Scratch& s, const Image& img) {
    if (mkdir((s / "b").c_str(), 0755) != 0) fuzz::fail("mkdir b");
    setenv("SOURCE_DATE_EPOCH", "0", 1);
    for (const SbomFormat format : {SbomFormat::cyclonedx, SbomFormat::spdx}) {
        int rc;
        {
            fuzz::Guarded guard(s / "b");
            rc = image_sbom((s / "image").c_str(), format, (s / "b/sbom.json").c_str(), "0");
        }
        fuzz::require(rc == (describable(img) ? 0 : 255), "--sbom refused a sound table or described a hostile one");
        fuzz::require(s.entries("b") == (rc == 0 ? std::vector<std::string>{"sbom.json"} : std::vector<std::string>{}),
                      "--sbom left other files than its output, or failed with an output");
        std::string doc;
        if (rc == 0) {
            fuzz::require(fuzz::read_file(s / "b/sbom.json", &doc) && doc.size() > 2 && doc.front() == '{' &&
                              doc.substr(doc.size() - 2) == "}\n",
                          "--sbom wrote something that is not one JSON object");
            unlink((s / "b/sbom.json").c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size >= kHeader && !(data[0] & 1)) {
        // Seal: the stored checksum becomes the one of bytes crcOffset..end (when that span does
        // not include the field itself).
        Image raw(bytes);
        if (raw.crcOffset >= 4) {
            const uint32_t crc = raw.computed_crc();
            for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
        }
    }
    const Image img(bytes);

    fuzz::Scratch s;
    s.write("image", bytes);
    bool sound = false;
    {
        fuzz::Guarded guard(s.dir());
        check_and_items(s / "image", img, &sound);
    }

    if (mkdir((s / "out").c_str(), 0755) != 0) fuzz::fail("mkdir out");
    int rc;
    {
        fuzz::Guarded guard(s / "out");
        fuzz::require(VoraImage_Init() != nullptr, "VoraImage_Init failed");
        rc = image_unpack((s / "image").c_str(), (s / "out").c_str());
        image_cfg_free();
        VoraImage_Final(ImageDecoder);
    }
    fuzz::require(s.entries() == std::vector<std::string>({"image", "out/"}), "the unpack wrote beside its out dir");
    {
        fuzz::Guarded guard("");
        if (!sound) {
            fuzz::require(rc == -1, "the unpack of an image that fails the check did not return -1");
            fuzz::require(s.entries("out").empty(), "the unpack of an image that fails the check wrote files");
        } else if (img.tableInFile && overlaps_beyond_the_image(img)) {
            fuzz::require(rc == -1, "the unpack of items that overlap beyond the image did not return -1");
            fuzz::require(s.entries("out").empty(), "the unpack of items that overlap beyond the image wrote files");
        }
        check_any_outcome(s, img);
        if (rc == 0) check_unpacked(s, img);
    }
    check_extracts(s, img);
    check_sbom(s, img);
    return 0;
}
