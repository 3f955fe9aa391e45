// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The fixed messages and lines of both tools, and fwpack's fixed result codes: scripts match them,
// so each one is kept here, byte for byte (spaces, punctuation and missing line ends included),
// named by what it says, and nowhere else. Messages of our own form ("SUBJECT PATH: REASON") are
// not here: base/report.h makes them. These are only texts; lib/base prints none of them itself
// but the digest record's.
#pragma once

#include <cinttypes>

// ---------------------------------------------------------------------------------------------
// The image decoder: open, check and item access.

inline constexpr char kNotEnoughMemory[] = "not enough memory\n";
inline constexpr char kImageOpenError[] = "image open error! [%s]\n";
inline constexpr char kHeaderReadError[] = "cannot read %u bytes  [%s]\n";  // with 64
inline constexpr char kMagicNotMatch[] = "the magic number is not match \n";
inline constexpr char kComputedCrcLine[] = "crc32==0x%x\n";
inline constexpr char kStoredCrcLine[] = "ImageDecoder->VoraFirmwareImg->crc==0x%x\n";
inline constexpr char kCrcCheckFail[] = "crc check fail !!! \n";
inline constexpr char kCheckFail[] = "the image check fail!!\n";
inline constexpr char kCheckOk[] = "the image check ok!\n";
inline constexpr char kInvalidParam[] = "invalid param!";
inline constexpr char kInvalidWhence[] = "invalid param for fromwhere!";
inline constexpr char kOpenItemReadError[] = "Read error[%s] \n";
inline constexpr char kTableReadError[] = "cannot read %u bytes  [%s] \n";          // with the item count
inline constexpr char kHandleMallocFailed[] = "malloc %u bytes memmory failed \n";  // with 128
inline constexpr char kReadItemError[] = "read item error! [%s] \n";
inline constexpr char kNullItemHandle[] = "ERR:NULL item handle\n";
inline constexpr char kCountReadError[] = "image_get_item_count : Read Err [%s] \n";
inline constexpr char kBytesReadError[] = "cannot read %u bytes";  // with 128 or 64
inline constexpr char kItemIndexPastTable[] = "ERR:Item index %u > max %u\n";
inline constexpr char kNextItemReadError[] = "image_get_next_item:Read Err [%s]";
inline constexpr char kBadParam[] = "bad param!!\n";  // calc_img_crc of no stream

// ---------------------------------------------------------------------------------------------
// The configuration parser.

inline constexpr char kMissNormalNode[] = "image.cfg parse err: miss [LIST_NORMAL] node \n";
inline constexpr char kNoVerifyNode[] = "image.cfg parse: no [LIST_VERIFY] node \n";
inline constexpr char kInvalidList[] = "invalid list\n";
inline constexpr char kRepeatedPair[] =
    "Error: config file is illegal! \nmain_type:[%s] sub_type:[%s] is reduplicate \n";
inline constexpr char kInvalidParamLine[] = "invalid param! \n";

// ---------------------------------------------------------------------------------------------
// The digest record of a file (gen_sha1sum_verify) and the sparse probe.

inline constexpr char kCouldNotStat[] = "could not stat '%s'\n";
inline constexpr char kDigestLine[] = "gen sum for file %s is [%s]\n";
inline constexpr char kEmptySource[] = "Fail to get file size for file %s, is file path right??\n";
inline constexpr char kSourceOpenFailed[] = "Fail to open src file\n";
inline constexpr char kDigestBufferFailed[] = "Fail to alloc buf\n";
inline constexpr char kDigestShortRead[] = "Want to read 0x%ul, but 0x%ul \n";
inline constexpr int kCodeEmptySource = 475;
inline constexpr int kCodeSourceOpenFailed = 482;
inline constexpr int kCodeDigestBufferFailed = 489;
inline constexpr int kCodeDigestShortRead = 504;

inline constexpr char kProbeTooShort[] = "length %d < sparse_header_t len %d\n";
inline constexpr char kProbeOtherHeader[] = "want 0x [%x, %x, %x], but [%x, %x, %x]\n";

// ---------------------------------------------------------------------------------------------
// The packer (-r).

inline constexpr char kNotFound[] = "Err:%s is not found! \n";
inline constexpr char kConfigOpenFailed[] = "failed to open canned file \n";
// "allocate memccpy failed  at voraImage N": N tells which buffer.
inline constexpr char kAllocFailed[] = "allocate memccpy failed  at %s  %d \n";
inline constexpr char kAllocFailedSource[] = "voraImage";
inline constexpr int kAllocConfigText = 571;
inline constexpr int kAllocCopyBuffer = 624;
inline constexpr int kAllocUnpackBuffer = 831;
inline constexpr char kConfigReadError[] = "file read error [%s] \n";
inline constexpr char kParseError[] = "image_cfg_parse error! \n";
inline constexpr char kFileCheckError[] = "image check file error! \n";
inline constexpr char kTargetCreateFailed[] = "failed to create target file! \n";
inline constexpr char kHeaderWriteFailed[] = "cannot write %u bytes\n";  // the zero header, 64
inline constexpr char kTableWriteFailed[] = "cannot write %d bytes \n";  // the zero table, 128
inline constexpr char kPackLine[] = "pack [%-12s, %16s] from (%s)\n";
inline constexpr char kSourceFileOpenFailed[] = "failed to open source file : %s \n";
inline constexpr char kSourceStatFailed[] = "stat %s failed!\n";
inline constexpr char kImageWriteFailed[] = "write to image file fail! [%s] \n";
inline constexpr char kRecordWriteFailed[] = "write verify data to image file fail! [%s] \n";
inline constexpr char kSealedHeaderWriteFailed[] = "cannot write %u bytes [%s] [0x%p]\n";
inline constexpr char kTableUpdateFailed[] = "ERR:fail to update item info\n";
inline constexpr char kDuplicateNotFound[] = "ERR:find duplicated file(%s) but previous item not found\n";
inline constexpr char kPackDone[] = "Size=0x%llxB[%lluM], crc=0x%x, Install image[%s] OK\n";
inline constexpr int kCodeTableWriteFailed = 619;
inline constexpr int kCodeCopyBufferFailed = 625;
inline constexpr int kCodeTableUpdateFailed = 761;

// ---------------------------------------------------------------------------------------------
// The unpacker (-d), the extractor (-x) and the check (-c).

inline constexpr char kNullArgument[] = "invalid param!\n";
inline constexpr char kOutFileCreateFailed[] = "failed to create out file : %s \n";
inline constexpr char kConfigCreateFailed[] = "create image.cfg failed ! [%s] \n";
inline constexpr char kBackupHeadFailed[] = "ERR:Fail to get the backui item head\n";
inline constexpr char kCheckNotFound[] = "Err:%s is not found!\n";
inline constexpr int kCodeUnpackBufferFailed = 832;
inline constexpr int kCodeConfigCreateFailed = 838;
inline constexpr int kCodeBackupHeadFailed = 892;

// ---------------------------------------------------------------------------------------------
// blocksieve.

inline constexpr char kRawImageOpenError[] = "Open raw image file %s error: %s\n";
inline constexpr char kRawImageTooShort[] = "Raw image file %s too short, not a valid ext4fs image\n";
inline constexpr char kRawImageMagicReadError[] = "Raw image file %s magic read error\n";
inline constexpr char kExt4MagicMismatch[] =
    "Magic number got 0x%x (should be 0x53ef), make sure input is an ext4fs image.\n";
inline constexpr char kRawImageReadError[] = "Open input raw image file %s error: %s\n";
inline constexpr char kOutputOpenError[] = "Open output %s file %s error: %s\n";  // data / list
inline constexpr char kDataBlocksLine[] = "Data  block: %" PRIu64 " (%" PRIu64 " KBs)\n";
inline constexpr char kZeroBlocksLine[] = "Zero  block: %" PRIu64 " (%" PRIu64 " KBs)\n";
inline constexpr char kTotalBlocksLine[] = "Total block: %" PRIu64 " (%" PRIu64 " KBs)\n";
