// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Image unpacker (-d): writes every stored item of a sound image to a file of its own and an
// image.cfg that packs those files back into the same image.
//
// The item table is untrusted: its types become file names and configuration lines, so every
// name is checked before anything is created for it, and a configuration line is written only
// when it reads back as the same item, in the same list, sharing the same data.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "data_reader.h"
#include "voraImage.h"
#include "voraImage_progress.h"

static const char IMG_CFG_LINE[] = "file=\"%s.%s\"\t\tmain_type=\"%s\"\t\tsub_type=\"%s\"\r\n";
static const char LIST_NORMAL[] = "[LIST_NORMAL]";
static const char LIST_VERIFY[] = "[LIST_VERIFY]";
static const char CFG_NAME[] = "image.cfg";

namespace {

constexpr uint32_t kCopyBlock = 1u << 20;  // bytes per read of the decoder, page-aligned buffer
// Bytes per read and write call when copying along data ranges: the block stays in the level 2
// cache between the copy in and the copy out (measured about a sixth faster than 1 MiB).
constexpr uint32_t kRangeBlock = 1u << 18;
constexpr int kNoBuffer = 832;             // the data buffer cannot be allocated
constexpr int kNoConfig = 838;             // image.cfg cannot be created
constexpr int kBackupTest = 882;           // the backup test failed
constexpr int kBackupHead = 892;           // the entry a backup refers to cannot be read
constexpr int kPartial = 1;                // an item's data was not written whole; go on

enum List { kNormal = 0, kVerify = 1 };

// subType "." mainType and its terminator.
constexpr size_t kNameSize = 2 * VORA_TYPE_LEN + 2;

// The two types of an entry, terminated here even when the table's 32-byte field is not.
struct ItemTypes {
    char main[VORA_TYPE_LEN + 1];
    char sub[VORA_TYPE_LEN + 1];
};

// A type made safe to print: control characters (a hostile table may hold terminal escapes)
// are shown as \xHH.
struct Shown {
    char text[4 * VORA_TYPE_LEN + 1];
};

Shown shown(const char* type) {
    Shown s{};
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(type); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            n += static_cast<size_t>(std::snprintf(s.text + n, sizeof s.text - n, "\\x%02X", *p));
        } else {
            s.text[n++] = static_cast<char>(*p);
        }
    }
    s.text[n] = '\0';
    return s;
}

// Open-addressing set of the item file names written so far, so that no file is written twice.
struct NameSet {
    char (*slots)[kNameSize] = nullptr;  // an empty slot starts with NUL (names are never empty)
    size_t capacity = 0;
    size_t count = 0;
};

uint64_t name_hash(const char* name) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = (h ^ *p) * 0x100000001B3ull;
    }
    return h;
}

char* name_slot(NameSet* set, const char* name) {
    size_t i = static_cast<size_t>(name_hash(name)) & (set->capacity - 1);
    while (set->slots[i][0] && std::strcmp(set->slots[i], name) != 0) i = (i + 1) & (set->capacity - 1);
    return set->slots[i];
}

// Adds `name`; *seen tells whether it was there already. False when memory runs out (reported).
bool name_set_add(NameSet* set, const char* name, bool* seen) {
    if (2 * (set->count + 1) > set->capacity) {
        const size_t capacity = set->capacity ? 2 * set->capacity : 64;
        NameSet grown;
        grown.slots = static_cast<char(*)[kNameSize]>(std::calloc(capacity, kNameSize));
        if (!grown.slots) {
            std::fprintf(stderr, "not enough memory\n");
            return false;
        }
        grown.capacity = capacity;
        for (size_t i = 0; i < set->capacity; ++i) {
            if (set->slots[i][0]) std::memcpy(name_slot(&grown, set->slots[i]), set->slots[i], kNameSize);
        }
        grown.count = set->count;
        std::free(set->slots);
        *set = grown;
    }
    char* slot = name_slot(set, name);
    *seen = slot[0] != '\0';
    if (!*seen) {
        std::memcpy(slot, name, std::strlen(name) + 1);
        ++set->count;
    }
    return true;
}

// The item table read once, with an index from each pair to the first entry that has it, so that
// opening every item costs O(items) in all rather than one scan of the table per item. It finds
// the entry image_open_item finds: the first in table order whose types, compared up to their
// first NUL within 32 bytes, equal the pair.
struct TableIndex {
    uint8_t* raw = nullptr;     // the entries as stored, 128 bytes each
    uint32_t* slots = nullptr;  // open addressing: 1 + entry index, 0 for an empty slot
    size_t mask = 0;
};

const char* raw_main(const TableIndex& t, uint32_t i) {
    return reinterpret_cast<const char*>(t.raw + static_cast<size_t>(i) * VORA_ITEM_SIZE + 32);
}
const char* raw_sub(const TableIndex& t, uint32_t i) {
    return reinterpret_cast<const char*>(t.raw + static_cast<size_t>(i) * VORA_ITEM_SIZE + 64);
}

// FNV-1a over both types, each up to its NUL or 32 bytes (lookups compare the types themselves).
uint64_t pair_hash(const char* main, const char* sub) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char* type : {main, sub}) {
        for (size_t i = 0; i < VORA_TYPE_LEN && type[i]; ++i) {
            h = (h ^ static_cast<unsigned char>(type[i])) * 0x100000001B3ull;
        }
        h = (h ^ 0xFF) * 0x100000001B3ull;  // between the two types
    }
    return h;
}

// The slot that holds the first entry with this pair, or the empty slot where it would go.
uint32_t* index_slot(const TableIndex& t, const char* main, const char* sub) {
    size_t i = static_cast<size_t>(pair_hash(main, sub)) & t.mask;
    while (t.slots[i] && (std::strncmp(raw_main(t, t.slots[i] - 1), main, VORA_TYPE_LEN) != 0 ||
                          std::strncmp(raw_sub(t, t.slots[i] - 1), sub, VORA_TYPE_LEN) != 0)) {
        i = (i + 1) & t.mask;
    }
    return &t.slots[i];
}

void index_free(TableIndex* t) {
    std::free(t->raw);
    std::free(t->slots);
    *t = TableIndex{};
}

// Reads the table (which the count has just read whole, so it fits in the file) and indexes it.
// False when memory or the read runs short; the items are then opened by image_open_item.
bool index_load(TableIndex* t, FILE* image, uint32_t total) {
    if (total == 0) return false;
    size_t capacity = 64;
    while (capacity < 2 * static_cast<size_t>(total)) capacity *= 2;
    const size_t bytes = static_cast<size_t>(total) * VORA_ITEM_SIZE;
    t->raw = static_cast<uint8_t*>(std::malloc(bytes));
    t->slots = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
    t->mask = capacity - 1;
    if (!t->raw || !t->slots ||
        pread_full(fileno(image), t->raw, bytes, VORA_HEADER_SIZE) != static_cast<ssize_t>(bytes)) {
        index_free(t);
        return false;
    }
    for (uint32_t i = 0; i < total; ++i) {
        char main[VORA_TYPE_LEN + 1] = {}, sub[VORA_TYPE_LEN + 1] = {};
        std::memcpy(main, raw_main(*t, i), VORA_TYPE_LEN);
        std::memcpy(sub, raw_sub(*t, i), VORA_TYPE_LEN);
        uint32_t* slot = index_slot(*t, main, sub);
        if (!*slot) *slot = i + 1;
    }
    return true;
}

// Bytes of item data the unpack writes, for the progress line: every entry that is neither a
// digest record nor a backup (0 when the table was not indexed).
uint64_t bytes_to_copy(const TableIndex& t, uint32_t total) {
    if (!t.raw) return 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < total; ++i) {
        _VoraFirmwareItem_s e;
        vora_item_load(&e, t.raw + static_cast<size_t>(i) * VORA_ITEM_SIZE);
        if (e.isBackupItem == 0 && std::strncmp(e.mainType, "VERIFY", VORA_TYPE_LEN) != 0) bytes += e.itemSize;
    }
    return bytes;
}

struct Unpack {
    FILE* image = nullptr;
    FILE* cfg = nullptr;
    uint8_t* buffer = nullptr;
    char* path = nullptr;     // output prefix, then room for one item file name
    size_t prefixLength = 0;
    uint32_t total = 0;       // entries in the item table
    bool imageRegular = false;  // the image is a regular file ...
    uint64_t imageSize = 0;     // ... of this length
    TableIndex index;           // empty: items are opened with image_open_item
    NameSet written;
};

// The types of the entry at `index`, as image_get_next_item gives them (from the table index when
// there is one), terminated here.
bool read_types(const Unpack& u, uint32_t index, ItemTypes* t) {
    if (u.index.raw && index < u.total) {
        std::memset(t, 0, sizeof *t);
        std::memcpy(t->main, raw_main(u.index, index), strnlen(raw_main(u.index, index), VORA_TYPE_LEN));
        std::memcpy(t->sub, raw_sub(u.index, index), strnlen(raw_sub(u.index, index), VORA_TYPE_LEN));
        return true;
    }
    if (image_get_next_item(u.image, index, t->main, t->sub) != 0) return false;
    t->main[VORA_TYPE_LEN] = '\0';
    t->sub[VORA_TYPE_LEN] = '\0';
    return true;
}

// The handle image_open_item gives for the pair, found through the table index when there is one.
_VoraFirmwareItem_s* open_item(const Unpack& u, const ItemTypes& t) {
    if (!u.index.raw) return image_open_item(u.image, t.main, t.sub);
    const uint32_t entry = *index_slot(u.index, t.main, t.sub);
    if (!entry) return nullptr;
    auto* handle = static_cast<_VoraFirmwareItem_s*>(std::malloc(sizeof(_VoraFirmwareItem_s)));
    if (!handle) {
        std::fprintf(stderr, "malloc %u bytes memmory failed \n", 128u);
        return nullptr;
    }
    vora_item_load(handle, u.index.raw + static_cast<size_t>(entry - 1) * VORA_ITEM_SIZE);
    handle->curOffset = 0;  // a fresh handle reads from the start of the item
    return handle;
}

bool is_verify_entry(const ItemTypes& t) { return std::strcmp(t.main, "VERIFY") == 0; }

// The list of the item at `index`, told from the table itself: the packer follows every item of
// the verify list by its VERIFY entry (same subType). -1 when the next entry cannot be read.
int item_list(const Unpack& u, uint32_t index, const ItemTypes& item) {
    if (index + 1 >= u.total) return kNormal;
    ItemTypes next;
    if (!read_types(u, index + 1, &next)) return -1;
    return is_verify_entry(next) && std::strcmp(next.sub, item.sub) == 0 ? kVerify : kNormal;
}

int refuse(const ItemTypes& t, const char* reason) {
    progress_clear();
    std::fprintf(stderr, "refuse item[%s, %s]: %s\n", shown(t.main).text, shown(t.sub).text, reason);
    return -1;
}

// Refuses (with a message) types that cannot become a file name inside the output directory and
// an image.cfg line that the configuration parser reads back as the same pair and file.
bool accept_types(const ItemTypes& t) {
    if (!t.main[0] || !t.sub[0]) return refuse(t, "empty main or sub type"), false;
    if (std::strlen(t.main) == VORA_TYPE_LEN || std::strlen(t.sub) == VORA_TYPE_LEN) {
        return refuse(t, "a type of 32 characters, longer than image.cfg holds"), false;
    }
    for (const char* type : {t.main, t.sub}) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(type); *p; ++p) {
            if (*p == '/') return refuse(t, "'/' in the file name"), false;
            if (*p < 0x20 || *p == 0x7F) return refuse(t, "a control character in the file name"), false;
            if (*p == '"') return refuse(t, "a double quote in the file name"), false;
        }
        // The parser finds each list header by its first occurrence anywhere in the text and each
        // key by its first occurrence on the line, so neither may appear inside a value.
        if (std::strstr(type, LIST_NORMAL) || std::strstr(type, LIST_VERIFY)) {
            return refuse(t, "a list header of image.cfg in a type"), false;
        }
        if (std::strstr(type, "main_type=") || std::strstr(type, "sub_type=")) {
            return refuse(t, "a key of image.cfg in a type"), false;
        }
    }
    return true;
}

// The entry found by its pair must be the entry at `index`: otherwise the table repeats the pair
// (the configuration could not name both) or misnumbers its entries (backup references would
// point elsewhere).
bool is_entry_at(const _VoraFirmwareItem_s* handle, uint32_t index, const ItemTypes& t) {
    if (handle->itemId == index) return true;
    char reason[96];
    std::snprintf(reason, sizeof reason, "its pair opens itemId %u, not entry %u (repeated pair or misnumbered table)",
                  handle->itemId, index);
    refuse(t, reason);
    return false;
}

bool write_cfg_text(Unpack* u, const char* text) {
    if (std::fputs(text, u->cfg) >= 0) return true;
    std::fprintf(stderr, "write image.cfg failed ! [%s] \n", std::strerror(errno));
    return false;
}

bool write_cfg_line(Unpack* u, const ItemTypes& fileOf, const ItemTypes& own) {
    if (std::fprintf(u->cfg, IMG_CFG_LINE, fileOf.sub, fileOf.main, own.main, own.sub) >= 0) return true;
    std::fprintf(stderr, "write image.cfg failed ! [%s] \n", std::strerror(errno));
    return false;
}

// A backup item: no data of its own; its line names the file of the earlier entry it shares.
int unpack_backup(Unpack* u, uint32_t index, const ItemTypes& t, uint32_t backupId) {
    ItemTypes ref;
    if (!read_types(*u, backupId, &ref)) {
        std::printf("ERR:Fail to get the backui item head\n");
        return kBackupHead;
    }
    char reason[256];
    if (backupId >= index) {
        std::snprintf(reason, sizeof reason, "backup of entry %u, which is not an earlier entry", backupId);
        return refuse(t, reason);
    }
    if (is_verify_entry(ref)) {
        std::snprintf(reason, sizeof reason, "backup of entry %u [VERIFY, %s], a digest record", backupId,
                      shown(ref.sub).text);
        return refuse(t, reason);
    }
    if (!accept_types(ref)) return -1;
    _VoraFirmwareItem_s* shared = open_item(*u, ref);
    if (!shared) {
        std::fprintf(stderr, "open item[%s, %s] failed!\n", ref.main, ref.sub);
        return -1;
    }
    int rc = 0;
    if (!is_entry_at(shared, backupId, ref)) {
        rc = -1;
    } else if (is_item_backup_for_other_item(shared, nullptr) == 1) {
        std::snprintf(reason, sizeof reason, "backup of entry %u [%s, %s], itself a backup", backupId, ref.main,
                      ref.sub);
        rc = refuse(t, reason);
    }
    image_close_item(shared);
    if (rc == 0 && !write_cfg_line(u, ref, t)) rc = -1;
    return rc;
}

// Copies the item's data into `out` through the decoder's reads, piece by piece; false when it was
// not written whole (reported).
bool copy_item_pieces(Unpack* u, _VoraFirmwareItem_s* handle, FILE* out) {
    for (;;) {
        const uint32_t n = image_read_item_data(u->image, handle, u->buffer, kCopyBlock);
        if (n == 0) break;
        progress_add(n);
        if (std::fwrite(u->buffer, 1, n, out) != n) {
            progress_clear();
            std::fprintf(stderr, "write to image file fail! [%s] \n", std::strerror(errno));
            return false;
        }
    }
    // A read returns 0 at the end and on failure alike; the cursor tells them apart. The failed
    // read has reported itself.
    return handle->curOffset >= image_get_item_size(handle);
}

// Copies the item's bytes [dataOffset, dataOffset + itemSize) of a regular image file into `out`
// along the image's data ranges: only data is read, and in a regular item file the image's holes
// stay holes (the file is extended over a final one). Any other item file gets the zeros written.
// The item lies wholly inside the image. False when it was not written whole (reported).
bool copy_item_ranges(Unpack* u, const _VoraFirmwareItem_s* handle, FILE* out) {
    const int in = fileno(u->image);
    const int fd = fileno(out);
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t begin = handle->dataOffset;
    DataRanges ranges(in, begin + handle->itemSize, begin);
    FileRange range;
    bool zeroed = false;   // the buffer holds zeros (for an item file that cannot keep holes)
    uint64_t written = 0;  // end of what has been written, relative to the item
    while (ranges.next(range)) {
        if (!range.data && regular) {
            progress_add(range.length);
            continue;
        }
        if (!range.data && !zeroed) {
            std::memset(u->buffer, 0, kRangeBlock);
            zeroed = true;
        }
        for (uint64_t done = 0; done < range.length;) {
            const uint64_t left = range.length - done;
            const size_t n = left < kRangeBlock ? static_cast<size_t>(left) : kRangeBlock;
            const uint64_t at = range.offset + done;
            if (range.data) {
                zeroed = false;
                const ssize_t got = pread_full(in, u->buffer, n, at);
                if (got < 0 || static_cast<size_t>(got) != n) {
                    progress_clear();
                    std::fprintf(stderr, "read item error! [%s] \n",
                                 got < 0 ? std::strerror(errno) : "unexpected end of file");
                    return false;
                }
            }
            if (!write_full(fd, u->buffer, n, regular ? static_cast<int64_t>(at - begin) : -1)) {
                progress_clear();
                std::fprintf(stderr, "write to image file fail! [%s] \n", std::strerror(errno));
                return false;
            }
            progress_add(n);
            done += n;
            written = at - begin + n;
        }
    }
    // A final hole: the file is extended to the item's size without writing it.
    if (regular && written < handle->itemSize && ftruncate(fd, static_cast<off_t>(handle->itemSize)) != 0) {
        std::fprintf(stderr, "write to image file fail! [%s] \n", std::strerror(errno));
        return false;
    }
    return true;
}

// Copies the item's data into `out`; false when it was not written whole (reported). An item that
// lies inside a regular image file is copied by its data ranges; any other (one that runs past
// the end of the file, or an image that is not a regular file) through the decoder's reads, which
// write what can be read and report where that ends.
bool copy_item_data(Unpack* u, _VoraFirmwareItem_s* handle, FILE* out) {
    uint64_t end = 0;
    if (u->imageRegular && !__builtin_add_overflow(handle->dataOffset, handle->itemSize, &end) &&
        end <= u->imageSize) {
        return copy_item_ranges(u, handle, out);
    }
    return copy_item_pieces(u, handle, out);
}

// An item with data of its own: its file, then its line.
int unpack_data(Unpack* u, const ItemTypes& t, _VoraFirmwareItem_s* handle) {
    char* name = u->path + u->prefixLength;
    std::snprintf(name, kNameSize, "%s.%s", t.sub, t.main);
    if (std::strcmp(name, CFG_NAME) == 0) return refuse(t, "its file name image.cfg is the configuration file's");
    bool seen = false;
    if (!name_set_add(&u->written, name, &seen)) return -1;
    if (seen) {
        char reason[kNameSize + 64];
        std::snprintf(reason, sizeof reason, "its file %s is written by an earlier item too", name);
        return refuse(t, reason);
    }
    FILE* out = std::fopen(u->path, "wb+");
    if (!out) {
        std::fprintf(stderr, "failed to create out file : %s \n", u->path);
        return -1;
    }
    bool whole = copy_item_data(u, handle, out);
    if (std::fclose(out) != 0 && whole) {
        // Buffered bytes that could not be written show up only here.
        std::fprintf(stderr, "write to image file fail! [%s] \n", std::strerror(errno));
        whole = false;
    }
    if (!write_cfg_line(u, t, t)) return -1;
    return whole ? 0 : kPartial;
}

// One item (not a VERIFY entry): 0, kPartial, or the result code that ends the unpack.
int unpack_item(Unpack* u, uint32_t index, const ItemTypes& t) {
    if (!accept_types(t)) return -1;
    _VoraFirmwareItem_s* handle = open_item(*u, t);
    if (!handle) {
        std::fprintf(stderr, "open item[%s, %s] failed!\n", t.main, t.sub);
        return -1;
    }
    int rc = -1;
    uint32_t backupId = 0;
    if (is_entry_at(handle, index, t)) {
        const int backup = is_item_backup_for_other_item(handle, &backupId);
        if (backup == -1) {
            std::printf("ERR:Fail to in test is_item_backup_for_other_item\n");
            rc = kBackupTest;
        } else if (backup == 1) {
            rc = unpack_backup(u, index, t, backupId);
        } else {
            rc = unpack_data(u, t, handle);
        }
    }
    image_close_item(handle);
    return rc;
}

// How the two lists lie in the table. The packer writes them as two blocks, normal first, or
// verify first when the configuration had the verify header above the normal one.
struct Layout {
    bool verifyFirst = false;  // a verify-list item comes first and a normal one follows
    bool interleaved = false;  // more than two blocks: the configuration can only group them
};

bool scan_layout(const Unpack& u, Layout* layout) {
    int first = -1, previous = -1, changes = 0;
    bool hasNormal = false;
    for (uint32_t i = 0; i < u.total; ++i) {
        ItemTypes t;
        if (!read_types(u, i, &t)) return false;
        if (is_verify_entry(t)) continue;
        const int list = item_list(u, i, t);
        if (list < 0) return false;
        if (first < 0) first = list;
        if (previous >= 0 && list != previous) ++changes;
        previous = list;
        hasNormal = hasNormal || list == kNormal;
    }
    layout->verifyFirst = first == kVerify && hasNormal;
    layout->interleaved = changes > 1;
    return true;
}

const char* list_header(int list) { return list == kNormal ? LIST_NORMAL : LIST_VERIFY; }

// Writes the block of the first list, then the blank line, the other header and its block. The
// second header is written just before the first item of its list, so a list without items
// gets none.
int unpack_lists(Unpack* u, const Layout& layout) {
    const int first = layout.verifyFirst ? kVerify : kNormal;
    if (!write_cfg_text(u, list_header(first)) || !write_cfg_text(u, "\r\n")) return -1;
    int result = 0;
    for (int list : {first, 1 - first}) {
        bool headerWritten = list == first;
        for (uint32_t i = 0; i < u->total; ++i) {
            ItemTypes t;
            if (!read_types(*u, i, &t)) return -1;
            if (is_verify_entry(t)) continue;  // digest records are neither written out nor tested
            const int itemList = item_list(*u, i, t);
            if (itemList < 0) return -1;
            if (itemList != list) continue;
            if (!headerWritten) {
                if (!write_cfg_text(u, "\r\n") || !write_cfg_text(u, list_header(list)) ||
                    !write_cfg_text(u, "\r\n")) {
                    return -1;
                }
                headerWritten = true;
            }
            const int rc = unpack_item(u, i, t);
            if (rc == kPartial) {
                result = -1;
            } else if (rc != 0) {
                return rc;
            }
        }
    }
    return result;
}

void release(Unpack* u) {
    if (u->image) image_close(u->image);
    std::free(u->buffer);
    std::free(u->path);
    std::free(u->written.slots);
    index_free(&u->index);
}

}  // namespace

int image_unpack(const char* archivePath, const char* outDirectory) {
    if (!archivePath) {
        std::fprintf(stderr, "invalid param!\n");
        return -1;
    }
    if (outDirectory && !*outDirectory) {
        // An empty name would make the prefix "/" and put the files in the root directory.
        std::fprintf(stderr, "the out dir name is empty!\n");
        return -1;
    }
    // Past a file size limit a write must fail with EFBIG and be reported, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    Unpack u;

    // The output prefix ("DIR/" or nothing), with room for the longest item file name.
    u.prefixLength = outDirectory ? std::strlen(outDirectory) + 1 : 0;
    u.path = static_cast<char*>(std::malloc(u.prefixLength + (sizeof CFG_NAME > kNameSize ? sizeof CFG_NAME : kNameSize)));
    if (!u.path) {
        std::fprintf(stderr, "not enough memory\n");
        return -1;
    }
    if (outDirectory) {
        std::memcpy(u.path, outDirectory, u.prefixLength - 1);
        u.path[u.prefixLength - 1] = '/';
    }

    u.image = image_open(archivePath);
    if (!u.image || image_check(u.image) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "the image check fail!!\n");
        release(&u);
        return -1;
    }
    std::printf("the image check ok!\n");

    // Counting the VERIFY entries reads every entry, so a table that runs past the end of the
    // file (a hostile itemCount) ends here, in bounded time, before anything is created.
    const int64_t total = image_get_item_count(u.image, nullptr);
    const int64_t verifies = total < 0 ? -1 : image_get_item_count(u.image, "VERIFY");
    if (verifies < 0) {
        if (total >= 0) std::fputs("\n", stderr);  // that message has no line end of its own
        release(&u);
        return -1;
    }
    u.total = static_cast<uint32_t>(total);
    index_load(&u.index, u.image, u.total);
    Layout layout;
    if (!scan_layout(u, &layout)) {
        release(&u);
        return -1;
    }

    struct stat st;
    if (fstat(fileno(u.image), &st) == 0 && S_ISREG(st.st_mode)) {
        u.imageRegular = true;
        u.imageSize = static_cast<uint64_t>(st.st_size);
    }
    // Page-aligned: the kernel copies into and out of a misaligned buffer several times slower.
    u.buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kCopyBlock));
    if (!u.buffer) {
        std::fprintf(stderr, "allocate memccpy failed  at %s  %d \n", "voraImage", 831);
        release(&u);
        return kNoBuffer;
    }
    std::memcpy(u.path + u.prefixLength, CFG_NAME, sizeof CFG_NAME);
    u.cfg = std::fopen(u.path, "wb+");
    if (!u.cfg) {
        std::fprintf(stderr, "create image.cfg failed ! [%s] \n", std::strerror(errno));
        release(&u);
        return kNoConfig;
    }
    if (layout.interleaved) {
        std::fprintf(stderr, "warning: the normal and verify items of the image are interleaved; "
                             "image.cfg lists each list as one block\n");
    }

    progress_start("unpacking", bytes_to_copy(u.index, u.total));
    int result = unpack_lists(&u, layout);
    progress_finish();
    if (std::fclose(u.cfg) != 0) {
        std::fprintf(stderr, "write image.cfg failed ! [%s] \n", std::strerror(errno));
        if (result == 0) result = -1;
    }
    release(&u);
    return result;
}
