// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The signature file: written, and read back strictly.
#include "image/signing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/data_reader.h"
#include "image/manifest.h"
#include "image/voraImage.h"

namespace {

constexpr char kFirstLine[] = "fwpack-signatures 1\n";

// The next line of `text` from `*at` (without its line end); false when no line end follows.
bool next_line(std::string_view text, size_t* at, std::string_view* line) {
    const size_t end = text.find('\n', *at);
    if (end == std::string_view::npos) return false;
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

bool parse_decimal(std::string_view s, size_t* value) {
    if (s.empty() || s.size() > 12 || (s[0] == '0' && s.size() > 1)) return false;
    size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    *value = v;
    return true;
}

// "signature ALGORITHM key=ID HEX"
bool parse_signature_line(std::string_view line, SignatureEntry* entry) {
    constexpr std::string_view kWord = "signature ", kKey = "key=";
    if (line.substr(0, kWord.size()) != kWord) return false;
    line.remove_prefix(kWord.size());
    const size_t space1 = line.find(' ');
    if (space1 == std::string_view::npos) return false;
    const std::optional<SigAlgorithm> algorithm = algorithm_named(line.substr(0, space1));
    line.remove_prefix(space1 + 1);
    const size_t space2 = line.find(' ');
    if (!algorithm || space2 != kKey.size() + 64 || line.substr(0, kKey.size()) != kKey) return false;
    const std::string_view id = line.substr(kKey.size(), 64), hex = line.substr(space2 + 1);
    const std::optional<std::string> signature = hex_bytes(hex);
    if (!hex_bytes(id) || !signature || signature->empty() || signature->size() > kSignatureMax) return false;
    *entry = {*algorithm, std::string(id), *signature};
    return true;
}

}  // namespace

std::string format_signature_file(const SignatureFile& file) {
    std::string text = kFirstLine;
    text += "manifest " + std::to_string(file.manifest.size()) + "\n";
    text += file.manifest;
    for (const SignatureEntry& s : file.signatures) {
        text += std::string("signature ") + algorithm_name(s.algorithm) + " key=" + s.keyId + " " +
                hex_text(s.signature) + "\n";
    }
    return text;
}

bool parse_signature_file(std::string_view bytes, SignatureFile* file, std::string* error) {
    size_t at = 0, length = 0;
    std::string_view line;
    if (bytes.substr(0, sizeof kFirstLine - 1) != kFirstLine) {
        *error = "it does not begin with \"fwpack-signatures 1\"";
        return false;
    }
    at = sizeof kFirstLine - 1;
    if (!next_line(bytes, &at, &line) || line.substr(0, 9) != "manifest " || !parse_decimal(line.substr(9), &length) ||
        length > bytes.size() - at) {
        *error = "its second line is not \"manifest\" and the length of the manifest that follows";
        return false;
    }
    file->manifest = std::string(bytes.substr(at, length));
    at += length;
    if (file->manifest.empty() || file->manifest.back() != '\n') {
        *error = "its manifest does not end with a line end";
        return false;
    }
    file->signatures.clear();
    for (size_t number = 1; at < bytes.size(); ++number) {
        SignatureEntry entry;
        if (!next_line(bytes, &at, &line) || !parse_signature_line(line, &entry)) {
            *error =
                "signature line " + std::to_string(number) + " is not \"signature\", an algorithm, key= and hex digits";
            return false;
        }
        if (number > kSignaturesMax) {
            *error = "it holds more than " + std::to_string(kSignaturesMax) + " signatures";
            return false;
        }
        for (const SignatureEntry& other : file->signatures) {
            if (other.keyId == entry.keyId) {
                *error = "signature line " + std::to_string(number) + " repeats the key of an earlier one";
                return false;
            }
        }
        file->signatures.push_back(std::move(entry));
    }
    return true;
}

bool signature_file_limit_of(int fd, uint64_t* limit, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    uint8_t header[VORA_HEADER_SIZE];
    const ssize_t got = pread_full(fd, header, sizeof header, 0);
    if (got < 0) {
        *error = std::strerror(errno);
        return false;
    }
    _VoraFirmwareImg_s h{};
    if (static_cast<size_t>(got) == sizeof header) vora_header_load(&h, header);
    *limit = signature_file_limit(static_cast<uint64_t>(st.st_size), h.itemCount);
    return true;
}

const char* algorithm_name(SigAlgorithm algorithm) {
    switch (algorithm) {
        case SigAlgorithm::ed25519: return "ed25519";
        case SigAlgorithm::ecdsa_p256: return "ecdsa-p256-sha256";
        case SigAlgorithm::rsa_pss: return "rsa-pss-sha256";
    }
    return "?";
}

std::optional<SigAlgorithm> algorithm_named(std::string_view name) {
    for (SigAlgorithm a : {SigAlgorithm::ed25519, SigAlgorithm::ecdsa_p256, SigAlgorithm::rsa_pss}) {
        if (name == algorithm_name(a)) return a;
    }
    return std::nullopt;
}

bool put_signature(SignatureFile* file, SignatureEntry entry) {
    for (SignatureEntry& s : file->signatures) {
        if (s.keyId == entry.keyId) {
            s = std::move(entry);
            return true;
        }
    }
    file->signatures.push_back(std::move(entry));
    return false;
}
