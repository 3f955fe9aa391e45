// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -x run as a user runs it: one item chosen by its type pair or its entry id, checked by its
// digest record or the image's checksum, written to a file or to standard output; exact standard
// output, standard error and status, and the files present afterwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kKernel = "kernel bytes";
const std::string kApp = random_bytes(100003, 7);
const std::string kM32(32, 'M'), kS32(32, 'S');

// The digest record of `data`, by the system's sha1sum.
std::string record_of(const std::string& data) {
    TempDir dir;
    write_file(dir / "data", data);
    return sha1sum_record_of_file(dir / "data");
}

std::string flipped(std::string bytes, size_t at) {
    bytes.at(at) ^= 1;
    return bytes;
}

const std::string kAppRecord = record_of(kApp);

ImagePlan the_plan() {
    ImagePlan plan;
    plan.items = {
        {.mainType = "KERNEL", .subType = "boot", .data = kKernel},                 // 0: no record
        {.mainType = "APP", .subType = "app", .data = kApp},                        // 1
        {.mainType = "VERIFY", .subType = "app", .data = kAppRecord, .verify = 1},  // 2: its record
        {.mainType = "COPY",
         .subType = "app2",
         .data = "",
         .isBackupItem = 1,
         .backupItemId = 1,
         .itemSize = kApp.size()},  // 3: shares 1
        {.mainType = "ALIAS",
         .subType = "boot2",
         .data = "",
         .isBackupItem = 1,
         .backupItemId = 0,
         .itemSize = kKernel.size()},                                                        // 4: shares 0
        {.mainType = kM32, .subType = kS32, .data = "long types"},                           // 5
        {.mainType = "-dash", .subType = "-type", .data = "dashes"},                         // 6
        {.mainType = "X", .subType = "a/b", .data = "slash"},                                // 7
        {.mainType = "EMPTY", .subType = "e", .data = ""},                                   // 8
        {.mainType = "VERIFY", .subType = "e", .data = std::string(48, '\0'), .verify = 1},  // 9
    };
    return plan;
}

const std::string kImage = build_image(the_plan());

// One byte of APP's data changed and the checksum sealed again: sound to the checksum, damaged to
// the digest record.
std::string damaged_item() {
    std::string img = flipped(kImage, le64(kImage, 64 + 128 * 1 + 16) + 5000);
    reseal(img);
    return img;
}
const std::string kDamagedItem = damaged_item();
const std::string kDamagedDigits = record_of(flipped(kApp, 5000)).substr(8);

// One byte of KERNEL's data changed, the checksum left as it was.
const std::string kDamagedSeal = flipped(kImage, le64(kImage, 64 + 16));
const std::string kSealMismatch = "the image checksum does not match (computed 0x" +
                                  hex(reference_image_crc(kDamagedSeal)) + ", stored 0x" + hex(le32(kImage, 0)) + ")\n";

std::string extracted(uint32_t entry, const std::string& types, size_t size, const char* how, const std::string& to) {
    return "extracted entry " + std::to_string(entry) + " [" + types + "], " + std::to_string(size) + " bytes (" + how +
           "), to " + to + "\n";
}
const char* const kBySha1 = "sha1 matches its digest record";
const char* const kBySeal = "the image checksum matches";

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "image.img") continue;
        files[name] = fs::is_symlink(e.symlink_status()) ? "link"
                      : e.is_directory()                 ? "dir"
                      : e.is_fifo()                      ? "fifo"
                                                         : read_file(e.path().string());
    }
    return files;
}

struct ExtractCase {
    const char* name;
    std::string image;              // the archive's bytes
    std::string setup;              // shell line run in the scratch directory first
    std::vector<std::string> args;  // after the program; the archive is image.img
    std::string out, err;
    int status;
    std::map<std::string, std::string> files;  // besides the archive, afterwards
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, Table) {
    const ExtractCase& c = GetParam();
    TempDir dir;
    write_file(dir / "image.img", c.image);
    ASSERT_EQ(sh(c.setup, dir.path().string()).status, 0) << c.setup;
    std::vector<std::string> argv = {kFwpack};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv, dir.path().string());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(files_in(dir.path()), c.files);
    EXPECT_EQ(read_file(dir / "image.img"), c.image) << "the archive changed";
}

const std::string kExisting = "an existing output file";
const std::map<std::string, std::string> kNone;

const std::string kUsage = "usage: " + kFwpack +
                           " -x <archive> <main type> <sub type> [out]  or  -x <archive> --id <n> [out] (see " +
                           kFwpack + " --help)\n";

// clang-format off
const ExtractCase kCases[] = {
    // Chosen by pair or by id, to the default name, a named file or standard output.
    {"pair_to_its_unpack_name", kImage, "true", {"-x", "image.img", "KERNEL", "boot"},
     extracted(0, "KERNEL, boot", kKernel.size(), kBySeal, "boot.KERNEL"), "", 0, {{"boot.KERNEL", kKernel}}},
    {"pair_to_a_named_file", kImage, "true", {"-x", "image.img", "APP", "app", "app.bin"},
     extracted(1, "APP, app", kApp.size(), kBySha1, "app.bin"), "", 0, {{"app.bin", kApp}}},
    {"id_with_options_anywhere", kImage, "true", {"-x", "image.img", "app.bin", "--id", "1"},
     extracted(1, "APP, app", kApp.size(), kBySha1, "app.bin"), "", 0, {{"app.bin", kApp}}},
    {"id_with_equals_first", kImage, "true", {"-x", "--id=0", "image.img", "k.bin"},
     extracted(0, "KERNEL, boot", kKernel.size(), kBySeal, "k.bin"), "", 0, {{"k.bin", kKernel}}},
    {"id_with_equals_to_its_unpack_name", kImage, "true", {"-x", "--id=0", "image.img"},
     extracted(0, "KERNEL, boot", kKernel.size(), kBySeal, "boot.KERNEL"), "", 0, {{"boot.KERNEL", kKernel}}},
    {"to_standard_output", kImage, "true", {"-x", "image.img", "APP", "app", "-"}, kApp, "", 0, kNone},
    {"types_after_the_end_of_options", kImage, "true", {"-x", "image.img", "--", "-dash", "-type", "-"}, "dashes", "",
     0, kNone},
    {"32_character_types", kImage, "true", {"-x", "image.img", kM32, kS32},
     extracted(5, kM32 + ", " + kS32, 10, kBySeal, kS32 + "." + kM32), "", 0, {{kS32 + "." + kM32, "long types"}}},
    {"empty_item_with_an_empty_record", kImage, "true", {"-x", "image.img", "EMPTY", "e"},
     extracted(8, "EMPTY, e", 0, "an empty item, as its digest record says", "e.EMPTY"), "", 0, {{"e.EMPTY", ""}}},
    // A backup is checked by the record of the entry it shares, or by the checksum when that has none.
    {"backup_of_an_item_with_a_record", kImage, "true", {"-x", "image.img", "COPY", "app2", "copy.bin"},
     extracted(3, "COPY, app2", kApp.size(), kBySha1, "copy.bin"), "", 0, {{"copy.bin", kApp}}},
    {"backup_of_an_item_without_one", kImage, "true", {"-x", "image.img", "--id", "4", "-"}, kKernel, "", 0, kNone},
    {"a_digest_record_itself", kImage, "true", {"-x", "image.img", "VERIFY", "app", "-"}, kAppRecord, "", 0, kNone},
    // An existing output is replaced whole, and left as it was when the item is refused.
    {"existing_output_is_replaced", kImage, "echo old > app.bin", {"-x", "image.img", "APP", "app", "app.bin"},
     extracted(1, "APP, app", kApp.size(), kBySha1, "app.bin"), "", 0, {{"app.bin", kApp}}},
    {"existing_output_kept_when_the_item_is_damaged", kDamagedItem, "printf '" + kExisting + "' > app.bin",
     {"-x", "image.img", "APP", "app", "app.bin"}, "",
     "entry 1 [APP, app] of image image.img: sha1 " + kDamagedDigits + ", its digest record says " +
         kAppRecord.substr(8) + "\n",
     255, {{"app.bin", kExisting}}},
    // Damaged data is never handed out, not even to standard output.
    {"damaged_item_to_standard_output", kDamagedItem, "true", {"-x", "image.img", "--id", "1", "-"}, "",
     "entry 1 [APP, app] of image image.img: sha1 " + kDamagedDigits + ", its digest record says " +
         kAppRecord.substr(8) + "\n",
     255, kNone},
    {"damaged_image_item_without_a_record", kDamagedSeal, "true", {"-x", "image.img", "KERNEL", "boot"}, "",
     "entry 0 [KERNEL, boot] of image image.img: " + kSealMismatch, 255, kNone},
    {"damaged_image_to_standard_output", kDamagedSeal, "true", {"-x", "image.img", "ALIAS", "boot2", "-"}, "",
     "entry 4 [ALIAS, boot2] of image image.img: " + kSealMismatch, 255, kNone},
    // The record vouches for its item whatever else in the image is damaged.
    {"damaged_image_item_with_a_sound_record", kDamagedSeal, "true", {"-x", "image.img", "APP", "app", "-"}, kApp, "",
     0, kNone},
    // Nothing is written over the archive.
    {"output_is_the_archive", kImage, "true", {"-x", "image.img", "KERNEL", "boot", "image.img"}, "",
     "cannot create output file image.img: the same file as image image.img\n", 255, kNone},
    {"output_is_a_link_to_the_archive", kImage, "ln -s image.img link.img",
     {"-x", "image.img", "KERNEL", "boot", "link.img"}, "",
     "cannot create output file link.img: the same file as image image.img\n", 255, {{"link.img", "link"}}},
    {"default_name_is_the_archive", kImage, "mv image.img boot.KERNEL && ln -s boot.KERNEL image.img",
     {"-x", "image.img", "KERNEL", "boot"}, "", "cannot create output file boot.KERNEL: the same file as image image.img\n",
     255, {{"boot.KERNEL", kImage}}},
    // Nothing that is not there, and no name that cannot be one.
    {"missing_pair", kImage, "true", {"-x", "image.img", "NO", "such"}, "", "image image.img: no item [NO, such]\n", 255,
     kNone},
    {"type_longer_than_its_field", kImage, "true", {"-x", "image.img", kM32 + "X", kS32}, "",
     "image image.img: no item [" + kM32 + "X, " + kS32 + "] (a type has at most 32 characters)\n", 255, kNone},
    {"missing_id", kImage, "true", {"-x", "image.img", "--id", "10"}, "",
     "image image.img: no entry 10 (its table has 10 entries)\n", 255, kNone},
    {"id_not_a_number", kImage, "true", {"-x", "image.img", "--id", "1x"}, "",
     "entry id 1x: not a number from 0 (see " + kFwpack + " -l)\n", 255, kNone},
    {"unusable_default_name", kImage, "true", {"-x", "image.img", "X", "a/b"}, "",
     "entry 7 [X, a/b] of image image.img: no usable file name ('/' in the file name); name the output\n", 255, kNone},
    {"unusable_default_name_named", kImage, "true", {"-x", "image.img", "X", "a/b", "slash.bin"},
     extracted(7, "X, a/b", 5, kBySeal, "slash.bin"), "", 0, {{"slash.bin", "slash"}}},
    {"output_a_directory", kImage, "mkdir d", {"-x", "image.img", "KERNEL", "boot", "d"}, "",
     "cannot create output file d: Is a directory\n", 255, {{"d", "dir"}}},
    // A named pipe (or a device) the user names is refused, never replaced.
    {"output_a_named_pipe", kImage, "mkfifo p", {"-x", "image.img", "KERNEL", "boot", "p"}, "",
     "cannot create output file p: not a regular file\n", 255, {{"p", "fifo"}}},
    // The words.
    {"no_operands", kImage, "true", {"-x"}, "", kUsage, 255, kNone},
    {"archive_alone", kImage, "true", {"-x", "image.img"}, "", kUsage, 255, kNone},
    {"main_type_alone", kImage, "true", {"-x", "image.img", "KERNEL"}, "", kUsage, 255, kNone},
    {"too_many_operands", kImage, "true", {"-x", "image.img", "KERNEL", "boot", "out", "more"}, "", kUsage, 255, kNone},
    {"id_and_types", kImage, "true", {"-x", "image.img", "--id", "1", "APP", "app"}, "", kUsage, 255, kNone},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, Extract, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output appended to the archive itself would write the item into the file being read.
TEST(ExtractGuard, StandardOutputThatIsTheArchive) {
    TempDir dir;
    write_file(dir / "image.img", kImage);
    const RunResult r = sh("'" + kFwpack + "' -x image.img KERNEL boot - >> image.img", dir.path().string());
    EXPECT_EQ(r.err, "cannot write the standard output: the same file as image image.img\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(dir / "image.img"), kImage);
}

}  // namespace
