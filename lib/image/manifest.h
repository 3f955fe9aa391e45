// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The manifest of an image: a small canonical text (the same image gives the same bytes) that
// binds every byte of it by SHA-256 -- the header, the item table, each item's data and every byte
// no item covers -- and is what a signature signs. Also the reading of many data spans at once on
// the worker pool, which the manifest and the digest records' check (-v) share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_reader.h"
#include "base/signature_limit.h"
#include "base/work_pool.h"

// Lowercase hexadecimal of bytes, and back (nullopt for text that is not lowercase pairs).
std::string hex_text(std::string_view bytes);
std::optional<std::string> hex_bytes(std::string_view hex);

// Runs job(i, reader) for every i of `sizes` on `pool`, the largest first, each with a DataReader of
// the thread that runs it (check reader.ok()), and returns once all have run.
void read_on_pool(WorkPool& pool, const std::vector<uint64_t>& sizes,
                  const std::function<void(size_t index, DataReader& reader)>& job);

inline constexpr char kManifestFirstLine[] = "fwpack-manifest 1\n";

class ItemTable;
struct _VoraFirmwareItem_s;

// The bytes an entry's data covers; an empty item covers none, and counts as {0, 0} wherever it
// says it lies.
struct ItemSpan {
    uint64_t offset, size;
    bool operator<(const ItemSpan& o) const { return offset != o.offset ? offset < o.offset : size < o.size; }
};
ItemSpan item_span(const _VoraFirmwareItem_s& entry);

// The distinct data spans of the entries, each numbered once in `index` (in the order first
// named), as every reader of a whole image takes them: refused, with the reason in `error`, when an
// entry's data lies past the end of the file, or when together they are longer than the file
// (overlapping items would otherwise make a small file cost many passes).
bool distinct_item_spans(const ItemTable& table, std::map<ItemSpan, size_t>* index, std::string* error);

// Why no manifest could be made: the image could not be read (a failed system call, no memory), or
// its bytes are not an image's (a wrong magic number, a table or data past the end, overlapping
// data, a file that ended early or changed size while it was read).
enum class ManifestFailure { unreadable, not_an_image };

// The manifest of the image open as `fd`, its spans hashed on `pool`. false with the reason in
// `error` (text to show, no line end) and, when asked, its kind in `failure`. When asked,
// `layoutFault` says why a check that takes the image as one stream cannot take its layout (see
// stream_layout_fault), or is empty.
bool make_manifest(int fd, WorkPool& pool, std::string* text, std::string* error, ManifestFailure* failure = nullptr,
                   std::string* layoutFault = nullptr);

// Why a check that takes the image as it streams, in one pass (the device verifier), cannot take
// the layout of these distinct spans of an image whose table ends at `tableEnd`, or empty when it
// can: data inside the header or the item table, or data that overlaps other data without being
// the same bytes (entries of the same data share it whole). fwpack never packs such an image.
std::string stream_layout_fault(const std::map<ItemSpan, size_t>& spans, uint64_t tableEnd);

// ---------------------------------------------------------------------------------------------
// Signed attributes: NAME=VALUE pairs that a signer puts into the manifest, right after its first
// line, as "attr NAME=HEX" lines (the value's bytes in lowercase hexadecimal), names unique and in
// bytewise order. A manifest without them is the manifest of the image itself. Two names have a
// meaning: "compatible", the board string a device must have, and "version", a security counter
// that a device's floor must not exceed; others are carried and shown.

using Attributes = std::map<std::string, std::string>;  // name -> the value's bytes, in name order

// (Their limits, kAttributeNameMax and the others, are in base/signature_limit.h.)
inline constexpr char kAttributeCompatible[] = "compatible";
inline constexpr char kAttributeVersion[] = "version";

// Whether `name` is an attribute name: [a-z][a-z0-9_.-]{0,31}.
bool attribute_name_valid(std::string_view name);
// An unsigned 64-bit decimal number, as a version and the policy's numbers are written: digits
// only, no sign, no leading zero but in "0".
std::optional<uint64_t> decimal_number(std::string_view text);
// Why the pair cannot be a signed attribute (the name's form, the value's length, an empty
// compatible string, a version that is not a number), or empty when it can.
std::string attribute_fault(std::string_view name, std::string_view value);

// The manifest with the attribute lines after its first line.
std::string manifest_with_attributes(std::string_view manifest, const Attributes& attributes);
// Reads the attributes of a manifest and where its records begin (after the attribute lines).
// false with the reason when the first line is not a manifest's, or an attribute line is
// malformed, repeated, out of order, one too many, an empty compatible string or a version that
// is not a number.
bool split_attributes(std::string_view manifest, Attributes* attributes, size_t* recordsAt, std::string* error);
// Whether every line of the manifest from `recordsAt` (where split_attributes says its records
// begin) is a record as manifests are read: a known kind and NAME=VALUE fields. A manifest with any
// other line is malformed; one whose records are well formed but repeated, out of order or of no
// image is not malformed, it matches no image (compare_manifests says where). false with the line.
bool records_well_formed(std::string_view manifest, size_t recordsAt, std::string* error);
// Whether the signed manifest, its attribute lines left out, is the image's manifest byte for byte.
bool same_records(std::string_view signedManifest, size_t recordsAt, std::string_view imageManifest);

// One record of a manifest and what became of it when a manifest was compared with the image's.
struct ManifestCheck {
    std::string kind;               // "image", "header", "table", "entry", "gap"
    uint32_t entry = 0;             // for an entry: its position in the table
    std::string mainType, subType;  // for an entry: the types as stored
    uint64_t offset = 0, size = 0;  // the bytes it covers (for the image: its size)
    std::string sha256;             // as the signed manifest says, hex (for "image": empty)
    std::string crc32;              // for "image": the stored checksum, "0x" and 8 hex digits
    bool ok = false;
    std::string reason;  // why not, for a record that does not match
    std::string what;    // "entry 3 [CONFIG, settings] 53 bytes", for messages
};

// The records of a manifest, in its order, each as a check not yet made (`ok` false, no reason);
// false when `text` is not a manifest (with the reason).
bool manifest_records(std::string_view text, std::vector<ManifestCheck>* records, std::string* error);

// Compares the manifest that was signed with the one made of the image now, record by record, in
// the signed order and then the image's records the signed one lacks (the signed attribute lines
// are not records). false when `signedText` is not a manifest (with the reason).
bool compare_manifests(std::string_view signedText, std::string_view imageText, std::vector<ManifestCheck>* checks,
                       std::string* error);
