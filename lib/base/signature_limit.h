// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The one bound on a signature file, for everyone who writes or reads one: fwpack --sign never
// writes more, fwpack's checks read no more (the image's length and the entry count in its
// header give it), and fwverify reads no more (the image size and entry count that the file's
// own manifest declares, read from its first bytes before the rest, give it). So a signature
// file's cost in memory and output is bounded by the manifest of the image it is for. Also the
// limits of a signature file's form that the bound is made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kSignatureMax = 2048;  // bytes of one signature (RSA of 16384 bits)
inline constexpr size_t kSignaturesMax = 256;  // signatures in one file
inline constexpr size_t kAttributeNameMax = 32;
inline constexpr size_t kAttributeValueMax = 1024;
inline constexpr size_t kAttributesMax = 64;  // attribute lines in one manifest
inline constexpr size_t kAttributeLineMax = 5 + kAttributeNameMax + 1 + 2 * kAttributeValueMax + 1;

// The image format's sizes the manifest's records are made of (the records themselves are in
// lib/image/voraImage.h; lib/image checks that these agree with them).
inline constexpr uint64_t kLimitHeaderBytes = 64, kLimitEntryBytes = 128, kLimitTypeBytes = 32;

// The longest manifest an image of `fileSize` bytes whose table has `itemCount` entries can have,
// attribute lines left out: every record at its longest, and a gap beside every region. A count
// the file cannot hold is taken as the most it can hold.
constexpr uint64_t manifest_length_limit(uint64_t fileSize, uint64_t itemCount) {
    // The longest line of each kind: numbers at their most digits, types of 32 bytes, every flag
    // "yes". The first four lines together stay under 512 bytes.
    constexpr uint64_t kU64 = 20, kU32 = 10, kU16 = 5, kSha = 64, kType = 2 * kLimitTypeBytes;
    constexpr uint64_t kEntryLine =
        6 + kU32 + 4 + kU32 + 6 + kType + 5 + kType + 7 + kU64 + 1 + kU64 + 11 + 8 + kU16 + 18 + 8 + kSha + 1;
    constexpr uint64_t kGapLine = 4 + kU64 + 1 + kU64 + 8 + kSha + 1;
    const uint64_t fits = fileSize > kLimitHeaderBytes ? (fileSize - kLimitHeaderBytes) / kLimitEntryBytes : 0;
    const uint64_t entries = std::min(itemCount, fits);
    // Gaps lie between the regions (the header, the table, the items) and after the last: at most
    // one more than there are regions.
    return 512 + entries * kEntryLine + (entries + 3) * kGapLine;
}

// The longest signature file of such an image: "fwpack-signatures 1" and the manifest's length,
// the longest manifest with the most attribute lines at their longest, and the most signatures at
// their longest.
constexpr uint64_t signature_file_limit(uint64_t fileSize, uint64_t itemCount) {
    constexpr uint64_t kHead = 20 + 9 + 20 + 1;
    constexpr uint64_t kSignatureLine = 10 + 17 + 5 + 64 + 1 + 2 * kSignatureMax + 1;
    return kHead + manifest_length_limit(fileSize, itemCount) + kAttributesMax * kAttributeLineMax +
           kSignaturesMax * kSignatureLine;
}

// What a reader says after "longer than N bytes" of a signature file past the bound.
inline constexpr char kSignatureFileTooLong[] = ", the most a signature file of this image holds";
