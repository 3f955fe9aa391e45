// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// --sbom: a software bill of materials of an image, from one read of it.
#pragma once

#include "fwpack/sbom_document.h"

struct SignatureCheck;

// Describes the image `archivePath` as a CycloneDX or SPDX JSON document written to `outPath` (null
// or "-": standard output), never over the image. Refuses, as every reader of a whole image does,
// a table past the end of the file, items past its end and items whose data overlap. The creation
// time is SOURCE_DATE_EPOCH when it is set and not empty, else the image's modification time.
// With `signatures` (the trusted keys and the signature file), the signed attributes go into the
// document as the image's "fwpack:signed:NAME" facts, once the signature check passes (else its
// status) and only when the bytes described are the bytes checked. 0 when written, 255 or the
// signature check's status on a failure (reported on standard error).
int image_sbom(const char* archivePath, SbomFormat format, const char* outPath, const char* toolVersion,
               const SignatureCheck* signatures = nullptr);
