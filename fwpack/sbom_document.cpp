// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The CycloneDX and SPDX documents of an image, written as they are made.
#include "fwpack/sbom_document.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/sha1.h"
#include "base/text.h"
#include "image/manifest.h"

namespace {

// A JSON document written as it is made, two spaces an indent level, one member or element a
// line (an empty array or object stays "[]" / "{}"), handed to the sink in pieces.
class JsonWriter {
public:
    explicit JsonWriter(const SbomSink& sink) : sink_(sink) {}

    void open(char bracket) {
        before_value();
        buffer_ += bracket;
        levels_.push_back({bracket == '{' ? '}' : ']', true});
    }
    void close() {
        const Level level = levels_.back();
        levels_.pop_back();
        if (!level.empty) new_line();
        buffer_ += level.closer;
        pass_on(false);
    }
    // A member's name; its value follows.
    void key(std::string_view name) {
        before_value();
        buffer_ += json_text(name);
        buffer_ += ": ";
        afterKey_ = true;
    }
    void text(std::string_view bytes) {
        before_value();
        buffer_ += json_text(bytes);
    }
    void number(uint64_t v) {
        before_value();
        buffer_ += std::to_string(v);
    }
    void boolean(bool v) {
        before_value();
        buffer_ += v ? "true" : "false";
    }
    void field(std::string_view name, std::string_view value) {
        key(name);
        text(value);
    }
    // The line end after the document, and the rest to the sink; false when the sink failed.
    bool finish() {
        buffer_ += '\n';
        pass_on(true);
        return !failed_;
    }

private:
    struct Level {
        char closer;
        bool empty;
    };

    void new_line() {
        buffer_ += '\n';
        buffer_.append(2 * levels_.size(), ' ');
    }
    void before_value() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (levels_.empty()) return;
        if (!levels_.back().empty) buffer_ += ',';
        levels_.back().empty = false;
        new_line();
    }
    void pass_on(bool all) {
        constexpr size_t kPiece = size_t{1} << 20;
        if (buffer_.size() < kPiece && !all) return;
        if (!failed_ && !buffer_.empty()) failed_ = !sink_(buffer_);
        buffer_.clear();
    }

    const SbomSink& sink_;
    std::string buffer_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
    bool failed_ = false;
};

std::string hex_of(const uint8_t* bytes, size_t n) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// A UUID made of the first 16 bytes of the image's SHA-256, marked as one of a custom kind
// (version 8, RFC 9562): the same image, the same serial number and namespace.
std::string uuid_of(const Digests& d) {
    uint8_t b[16];
    std::memcpy(b, d.sha256, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex_of(b, sizeof b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The three digests as the format has them: CycloneDX "hashes" of {alg, content}, SPDX
// "checksums" of {algorithm, checksumValue}, each with its own names of the algorithms.
void digest_array(JsonWriter& w, const Digests& d, SbomFormat format) {
    const bool spdx = format == SbomFormat::spdx;
    const struct {
        const char *cyclonedx, *spdx;
        std::string hex;
    } digests[] = {{"SHA-1", "SHA1", hex_of(d.sha1, sizeof d.sha1)},
                   {"SHA-256", "SHA256", hex_of(d.sha256, sizeof d.sha256)},
                   {"SHA-512", "SHA512", hex_of(d.sha512, sizeof d.sha512)}};
    w.key(spdx ? "checksums" : "hashes");
    w.open('[');
    for (const auto& digest : digests) {
        w.open('{');
        w.field(spdx ? "algorithm" : "alg", spdx ? digest.spdx : digest.cyclonedx);
        w.field(spdx ? "checksumValue" : "content", digest.hex);
        w.close();
    }
    w.close();
}

std::vector<SbomProperty> item_properties(const SbomItem& item) {
    std::vector<SbomProperty> p = {
        {"fwpack:entry", std::to_string(item.entry)},
        {"fwpack:id", std::to_string(item.id)},
        {"fwpack:main_type", item.mainType},
        {"fwpack:main_type_hex", hex_text(item.mainType)},
        {"fwpack:sub_type", item.subType},
        {"fwpack:sub_type_hex", hex_text(item.subType)},
        {"fwpack:offset", std::to_string(item.offset)},
        {"fwpack:size", std::to_string(item.size)},
        {"fwpack:sparse", item.sparse ? "true" : "false"},
    };
    if (item.shares) p.push_back({"fwpack:shares", std::to_string(*item.shares)});
    return p;
}

// ---------------------------------------------------------------------------------------------
// CycloneDX 1.6

void cyclonedx_component(JsonWriter& w, const char* type, const std::string& ref, const std::string& name,
                         const Digests& digests, const std::vector<SbomProperty>& properties) {
    w.open('{');
    w.field("type", type);
    w.field("bom-ref", ref);
    w.field("name", name);
    digest_array(w, digests, SbomFormat::cyclonedx);
    w.key("properties");
    w.open('[');
    for (const SbomProperty& p : properties) {
        w.open('{');
        w.field("name", p.name);
        w.field("value", p.value);
        w.close();
    }
    w.close();
    w.close();
}

std::string entry_ref(const SbomItem& item) { return "entry-" + std::to_string(item.entry); }

void cyclonedx_dependencies(JsonWriter& w, const SbomImage& image) {
    w.key("dependencies");
    w.open('[');
    w.open('{');
    w.field("ref", "image");
    w.key("dependsOn");
    w.open('[');
    for (const SbomItem& item : image.items) w.text(entry_ref(item));
    w.close();
    w.close();
    // Every component is in the graph; an item depends on nothing.
    for (const SbomItem& item : image.items) {
        w.open('{');
        w.field("ref", entry_ref(item));
        w.close();
    }
    w.close();
}

void write_cyclonedx(JsonWriter& w, const SbomImage& image) {
    w.open('{');
    w.field("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json");
    w.field("bomFormat", "CycloneDX");
    w.field("specVersion", "1.6");
    w.field("serialNumber", "urn:uuid:" + uuid_of(image.digests));
    w.key("version");
    w.number(1);
    w.key("metadata");
    w.open('{');
    w.field("timestamp", image.created);
    w.key("tools");
    w.open('{');
    w.key("components");
    w.open('[');
    w.open('{');
    w.field("type", "application");
    w.field("name", "fwpack");
    w.field("version", image.toolVersion);
    w.close();
    w.close();
    w.close();
    w.key("component");
    cyclonedx_component(w, "firmware", "image", image.name, image.digests, image.properties);
    w.close();
    w.key("components");
    w.open('[');
    for (const SbomItem& item : image.items) {
        cyclonedx_component(w, "file", entry_ref(item), item.name, item.digests, item_properties(item));
    }
    w.close();
    cyclonedx_dependencies(w, image);
    w.close();
}

// ---------------------------------------------------------------------------------------------
// SPDX 2.3

std::string spdx_id(uint32_t entry) { return "SPDXRef-Entry-" + std::to_string(entry); }

// The facts as annotations by the tool, "NAME=VALUE" each.
void spdx_annotations(JsonWriter& w, const SbomImage& image, const std::vector<SbomProperty>& properties) {
    w.key("annotations");
    w.open('[');
    for (const SbomProperty& p : properties) {
        w.open('{');
        w.field("annotationDate", image.created);
        w.field("annotationType", "OTHER");
        w.field("annotator", "Tool: fwpack-" + image.toolVersion);
        w.field("comment", p.name + "=" + p.value);
        w.close();
    }
    w.close();
}

// SHA-1 of the items' SHA-1s in lowercase hexadecimal, sorted and joined: the package
// verification code of the files of the image.
std::string verification_code(const SbomImage& image) {
    std::vector<std::string> sums;
    for (const SbomItem& item : image.items) sums.push_back(hex_of(item.digests.sha1, sizeof item.digests.sha1));
    std::sort(sums.begin(), sums.end());
    sha1_context ctx;
    sha1_starts(&ctx);
    for (const std::string& s : sums) sha1_update(&ctx, reinterpret_cast<const uint8_t*>(s.data()), 40);
    uint8_t digest[20];
    sha1_finish(&ctx, digest);
    return hex_of(digest, sizeof digest);
}

void spdx_package(JsonWriter& w, const SbomImage& image) {
    w.open('{');
    w.field("SPDXID", "SPDXRef-Image");
    w.field("name", image.name);
    w.field("packageFileName", image.name);
    w.field("downloadLocation", "NOASSERTION");
    w.key("filesAnalyzed");
    w.boolean(true);
    w.key("packageVerificationCode");
    w.open('{');
    w.field("packageVerificationCodeValue", verification_code(image));
    w.close();
    digest_array(w, image.digests, SbomFormat::spdx);
    w.field("primaryPackagePurpose", "FIRMWARE");
    spdx_annotations(w, image, image.properties);
    w.close();
}

void spdx_relationship(JsonWriter& w, const std::string& from, const char* type, const std::string& to) {
    w.open('{');
    w.field("spdxElementId", from);
    w.field("relationshipType", type);
    w.field("relatedSpdxElement", to);
    w.close();
}

// The image contains every item; an item that shares another's data is a copy of that entry
// (when the table has an entry of that itemId).
void spdx_relationships(JsonWriter& w, const SbomImage& image) {
    w.key("relationships");
    w.open('[');
    spdx_relationship(w, "SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Image");
    for (const SbomItem& item : image.items) spdx_relationship(w, "SPDXRef-Image", "CONTAINS", spdx_id(item.entry));
    std::unordered_map<uint32_t, uint32_t> entryOfId;  // the first entry of each itemId
    for (const SbomItem& item : image.items) entryOfId.try_emplace(item.id, item.entry);
    for (const SbomItem& item : image.items) {
        const auto shared = item.shares ? entryOfId.find(*item.shares) : entryOfId.end();
        if (shared != entryOfId.end() && shared->second != item.entry) {
            spdx_relationship(w, spdx_id(item.entry), "COPY_OF", spdx_id(shared->second));
        }
    }
    w.close();
}

void write_spdx(JsonWriter& w, const SbomImage& image) {
    w.open('{');
    w.field("spdxVersion", "SPDX-2.3");
    w.field("dataLicense", "CC0-1.0");
    w.field("SPDXID", "SPDXRef-DOCUMENT");
    w.field("name", image.name);
    w.field("documentNamespace", "urn:uuid:" + uuid_of(image.digests));
    w.key("creationInfo");
    w.open('{');
    w.field("created", image.created);
    w.key("creators");
    w.open('[');
    w.text("Tool: fwpack-" + image.toolVersion);
    w.close();
    w.close();
    w.key("packages");
    w.open('[');
    spdx_package(w, image);
    w.close();
    w.key("files");
    w.open('[');
    for (const SbomItem& item : image.items) {
        w.open('{');
        w.field("SPDXID", spdx_id(item.entry));
        w.field("fileName", "./" + item.name);
        digest_array(w, item.digests, SbomFormat::spdx);
        spdx_annotations(w, image, item_properties(item));
        w.close();
    }
    w.close();
    spdx_relationships(w, image);
    w.close();
}

}  // namespace

std::vector<SbomProperty> image_properties(uint64_t size, uint32_t itemCount, uint32_t checksum) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08" PRIx32, checksum);
    return {
        {"fwpack:size", std::to_string(size)}, {"fwpack:items", std::to_string(itemCount)}, {"fwpack:checksum", crc}};
}

bool write_sbom(const SbomImage& image, SbomFormat format, const SbomSink& sink) {
    JsonWriter w(sink);
    if (format == SbomFormat::cyclonedx) {
        write_cyclonedx(w, image);
    } else {
        write_spdx(w, image);
    }
    return w.finish();
}
