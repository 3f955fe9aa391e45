// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -l (listing, text and JSON), fwpack -v (checksum and digest records) and the --help and
// --version words of both programs, run as a user runs them: exact output, channels and status.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The SHA-1 of `data` as 40 hex digits, from the system's sha1sum.
std::string sha1_hex(const TempDir& dir, const std::string& data) {
    write_file(dir / "sha1.in", data);
    return sha1sum_record_of_file(dir / "sha1.in").substr(8);
}

ItemPlan item(const std::string& main, const std::string& sub, const std::string& data) {
    return {.mainType = main, .subType = sub, .data = data};
}
ImagePlan spec_of(std::vector<ItemPlan> items) {
    ImagePlan plan;
    plan.items = std::move(items);
    return plan;
}

ItemPlan record(const std::string& sub, const std::string& bytes) {
    return {.mainType = "VERIFY", .subType = sub, .data = bytes, .verify = 1};
}

// Five entries: an item, a backup of it, a sparse item, a verified item and its digest record.
//   0 KERNEL boot      704  11      1 KERNEL recovery  704 11 (shares 0)
//   2 ROOTFS system    716   5 (sparse)
//   3 CONFIG settings  724   4      4 VERIFY settings  728 48        file: 776 bytes
std::string small_image(const TempDir& dir) {
    ImagePlan plan;
    plan.items = {
        item("KERNEL", "boot", "hello world"),
        {.mainType = "KERNEL", .subType = "recovery", .data = "", .isBackupItem = 1, .backupItemId = 0, .itemSize = 11},
        {.mainType = "ROOTFS", .subType = "system", .data = "SPARS", .fileType = 254},
        item("CONFIG", "settings", "a=1\n"),
        record("settings", "sha1sum " + sha1_hex(dir, "a=1\n"))};
    return build_image(plan);
}

RunResult run_on(const TempDir& dir, const std::string& bytes, std::vector<std::string> args) {
    const std::string path = dir / "image.bin";
    write_file(path, bytes);
    std::vector<std::string> argv = {kFwpack};
    for (auto& a : args) argv.push_back(a == "IMG" ? path : a);
    return run(argv);
}

// JSON validity, judged by Python's parser; "" when python3 is missing.
std::string python_json(const std::string& doc, const std::string& program) {
    if (!have_program("python3")) return "";
    TempDir d;
    write_file(d / "doc.json", doc);
    RunResult r = sh("python3 -c '" + program + "' < '" + d / "doc.json" + "'");
    return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

// ---------------------------------------------------------------------------------------------
// Listing.

TEST(List, SmallImageInBothForms) {
    TempDir dir;
    const std::string img = small_image(dir);
    ASSERT_EQ(img.size(), 776u);
    const std::string crc = hex(le32(img, 0));

    RunResult text = run_on(dir, img, {"-l", "IMG"});
    EXPECT_EQ(text.out,
              "ID  MAIN TYPE  SUB TYPE  OFFSET  SIZE  SPARSE  SHARES  DIGEST\n"
              " 0  KERNEL     boot         704    11  no           -  no\n"
              " 1  KERNEL     recovery     704    11  no           0  no\n"
              " 2  ROOTFS     system       716     5  yes          -  no\n"
              " 3  CONFIG     settings     724     4  no           -  no\n"
              " 4  VERIFY     settings     728    48  no           -  yes\n"
              "5 items, image size 776 bytes, stored checksum 0x" +
                  crc + "\n");
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.status, 0);

    RunResult json = run_on(dir, img, {"-l", "IMG", "--json"});
    EXPECT_EQ(
        json.out,
        "{\n  \"items\": [\n"
        "    {\"id\": 0, \"main_type\": \"KERNEL\", \"sub_type\": \"boot\", \"data_offset\": 704, \"size\": 11, "
        "\"sparse\": false, \"shares_data_with\": null, \"digest_record\": false, \"digest\": null},\n"
        "    {\"id\": 1, \"main_type\": \"KERNEL\", \"sub_type\": \"recovery\", \"data_offset\": 704, \"size\": 11, "
        "\"sparse\": false, \"shares_data_with\": 0, \"digest_record\": false, \"digest\": null},\n"
        "    {\"id\": 2, \"main_type\": \"ROOTFS\", \"sub_type\": \"system\", \"data_offset\": 716, \"size\": 5, "
        "\"sparse\": true, \"shares_data_with\": null, \"digest_record\": false, \"digest\": null},\n"
        "    {\"id\": 3, \"main_type\": \"CONFIG\", \"sub_type\": \"settings\", \"data_offset\": 724, \"size\": 4, "
        "\"sparse\": false, \"shares_data_with\": null, \"digest_record\": false, \"digest\": null},\n"
        "    {\"id\": 4, \"main_type\": \"VERIFY\", \"sub_type\": \"settings\", \"data_offset\": 728, \"size\": 48, "
        "\"sparse\": false, \"shares_data_with\": null, \"digest_record\": true, \"digest\": \"" +
            img.substr(728, 48) +
            "\"}\n"
            "  ],\n  \"item_count\": 5,\n  \"image_size\": 776,\n  \"checksum\": " +
            std::to_string(le32(img, 0)) + "\n}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.status, 0);

    const std::string parsed = python_json(
        json.out,
        "import json,sys; d=json.load(sys.stdin); i=d[\"items\"]; "
        "print(len(i), i[1][\"shares_data_with\"], i[2][\"sparse\"], i[4][\"digest_record\"], d[\"checksum\"])");
    if (parsed.empty()) {
        GTEST_LOG_(INFO) << "python3 not found: the JSON document is not parsed back";
    } else {
        EXPECT_EQ(parsed, "5 0 True True " + std::to_string(le32(img, 0)) + "\n");
    }
}

TEST(List, ImageWithoutItems) {
    TempDir dir;
    const std::string img = build_image(ImagePlan{});
    RunResult text = run_on(dir, img, {"-l", "IMG"});
    EXPECT_EQ(text.out,
              "ID  MAIN TYPE  SUB TYPE  OFFSET  SIZE  SPARSE  SHARES  DIGEST\n"
              "0 items, image size 64 bytes, stored checksum 0x" +
                  hex(le32(img, 0)) + "\n");
    EXPECT_EQ(text.status, 0);
    RunResult json = run_on(dir, img, {"-l", "IMG", "--json"});
    EXPECT_EQ(json.out, "{\n  \"items\": [],\n  \"item_count\": 0,\n  \"image_size\": 64,\n  \"checksum\": " +
                            std::to_string(le32(img, 0)) + "\n}\n");
    const std::string parsed = python_json(json.out, "import json,sys; print(json.load(sys.stdin)[\"items\"])");
    if (!parsed.empty()) {
        EXPECT_EQ(parsed, "[]\n");
    }
}

// Types may hold any bytes. The terminal sees no control character and no broken UTF-8, columns
// stay aligned by characters, and the JSON document stays valid.
TEST(List, TypesAreEscapedForTheTerminalAndForJson) {
    struct Case {
        std::string raw, shown, json;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"plain", "plain", "\"plain\""},
        {"a\tb", "a\\x09b", "\"a\\u0009b\""},
        {"\x1b[31mred", "\\x1B[31mred", "\"\\u001b[31mred\""},
        {"q\"b", "q\"b", "\"q\\\"b\""},
        {"back\\slash", "back\\\\slash", "\"back\\\\slash\""},
        {"caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE2\x82\xAC" "3", "\xE2\x82\xAC" "3", "\"\xE2\x82\xAC" "3\""},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"c1\xC2\x9B", "c1\\xC2\\x9B", "\"c1\\u009b\""},
        {"del\x7F", "del\\x7F", "\"del\\u007f\""},
        {"\xFF\xFE", "\\xFF\\xFE", "\"\\u00ff\\u00fe\""},
        {"cut\xC3", "cut\\xC3", "\"cut\\u00c3\""},
        {"over\xE0\x80\x80", "over\\xE0\\x80\\x80", "\"over\\u00e0\\u0080\\u0080\""},
        {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80", "\"sur\\u00ed\\u00a0\\u0080\""},
        {"big\xF4\x90\x80\x80", "big\\xF4\\x90\\x80\\x80", "\"big\\u00f4\\u0090\\u0080\\u0080\""},
        {std::string(32, 'M'), std::string(32, 'M'), "\"" + std::string(32, 'M') + "\""},
        {"", "", "\"\""},
    };
    // clang-format on
    ImagePlan plan;
    for (size_t i = 0; i < cases.size(); ++i) plan.items.push_back(item(cases[i].raw, numbered("sub", i), "x"));
    TempDir dir;
    const std::string img = build_image(plan);

    RunResult text = run_on(dir, img, {"-l", "IMG"});
    EXPECT_EQ(text.status, 0) << text.err;
    std::vector<std::string> rows;
    for (size_t p = 0, q; (q = text.out.find('\n', p)) != std::string::npos; p = q + 1)
        rows.push_back(text.out.substr(p, q - p));
    ASSERT_EQ(rows.size(), cases.size() + 2);
    const auto columns = [](const std::string& s) {  // characters, not bytes
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    size_t subColumn = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].shown);
        const std::string& row = rows[i + 1];
        const std::string rest = row.substr(4);  // after the id and two spaces
        EXPECT_EQ(rest.rfind(cases[i].shown + " ", 0), 0u) << row;
        const size_t at = row.find("  sub" + std::to_string(i) + " ");
        ASSERT_NE(at, std::string::npos) << row;
        if (i == 0) subColumn = columns(row.substr(0, at));
        EXPECT_EQ(columns(row.substr(0, at)), subColumn) << row;
        for (unsigned char c : row) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << row;
    }

    RunResult json = run_on(dir, img, {"-l", "IMG", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(json.out.find("\"main_type\": " + cases[i].json + ", \"sub_type\": \"" + numbered("sub", i) + "\""),
                  std::string::npos)
            << cases[i].json;
    }
    // Python reads invalid bytes back as U+0080..U+00FF and everything else as the bytes held.
    const std::string parsed =
        python_json(json.out,
                    "import json,sys; print(\" \".join(i[\"main_type\"].encode(\"utf-8\").hex() for i in "
                    "json.load(sys.stdin)[\"items\"]))");
    if (parsed.empty()) {
        GTEST_LOG_(INFO) << "python3 not found: the JSON document is not parsed back";
    } else {
        EXPECT_EQ(parsed.substr(0, parsed.find(' ')), "706c61696e");  // "plain"
        EXPECT_NE(parsed.find(" 636166c3a9 "), std::string::npos);    // "café" as stored
        EXPECT_NE(parsed.find(" c3bfc3be "), std::string::npos);      // bytes FF FE as U+00FF U+00FE
        EXPECT_EQ(parsed.substr(parsed.size() - 2), " \n");           // the empty type
    }
}

TEST(List, FailuresAndHostileTables) {
    TempDir dir;
    ImagePlan hugeSpec;
    hugeSpec.items = {item("A", "a", "data")};
    hugeSpec.itemCount = 4000000000u;
    const std::string huge = build_image(hugeSpec);
    std::string cut = build_image(spec_of({item("A", "a", "data"), item("B", "b", "data")}));
    put_le32(cut, 24, 3);
    reseal(cut);
    std::string badMagic = build_image(ImagePlan{});
    put_le32(badMagic, 8, 0x12345678);
    const std::string pastEnd =
        build_image(spec_of({item("A", "a", "data"),
                             {.mainType = "O", .subType = "o", .data = "", .dataOffset = 1ull << 40, .itemSize = 4},
                             {.mainType = "W", .subType = "w\x1b", .data = "", .dataOffset = 4, .itemSize = ~0ull}}));

    struct Case {
        const char* name;
        std::string bytes;
        std::string err;
        bool listed;  // the rows came out before the failure was reported
    };
    const std::string image = dir / "image.bin";
    // clang-format off
    const std::vector<Case> cases = {
        {"shorter than a header", std::string(10, '\0'),
         "cannot read image " + image + ": unexpected end of file in its header\n", false},
        {"wrong magic", badMagic, "cannot read image " + image + ": wrong magic number 0x12345678 (not an image)\n", false},
        {"itemCount of four billion", huge,
         "cannot read image " + image + ": its item table of 4000000000 entries runs past the end of the file (196 bytes)\n",
         false},
        {"table cut short", cut,
         "cannot read image " + image + ": its item table of 3 entries runs past the end of the file (328 bytes)\n", false},
        {"data past the end", pastEnd,
         "entry 1 [O, o] of image " + image + ": 4 bytes at 1099511627776 run past the end of the file (452 bytes)\n"
         "entry 2 [W, w\\x1B] of image " + image + ": 18446744073709551615 bytes at 4 run past the end of the file (452 bytes)\n",
         true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool json : {false, true}) {
            RunResult r =
                run_on(dir, c.bytes,
                       json ? std::vector<std::string>{"-l", "IMG", "--json"} : std::vector<std::string>{"-l", "IMG"});
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(!r.out.empty(), c.listed) << r.out;
            if (c.listed && json) {
                EXPECT_EQ(python_json(r.out, "import json,sys; json.load(sys.stdin)").rfind("python3 failed", 0),
                          std::string::npos);
            }
        }
    }

    RunResult missing = run({kFwpack, "-l", dir / "missing.img"});
    EXPECT_EQ(missing.err, "cannot open image " + (dir / "missing.img") + ": No such file or directory\n");
    EXPECT_EQ(missing.status, 255);

    // A damaged checksum does not stop a listing: -l reads the table only.
    std::string damaged = small_image(dir);
    damaged.back() ^= 1;
    RunResult r = run_on(dir, damaged, {"-l", "IMG"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// The table is read in slices of 8192 entries: rows and digest pairs across a slice boundary.
TEST(ListAndVerify, TablesLongerThanOneSlice) {
    TempDir dir;
    ImagePlan plan;
    for (int i = 0; i < 8191; ++i) plan.items.push_back(item("M", numbered("s", static_cast<size_t>(i)), ""));
    plan.items.push_back(item("LAST", "v", "payload"));
    plan.items.push_back(record("v", "sha1sum " + sha1_hex(dir, "payload")));
    const std::string img = build_image(plan);
    const uint64_t dataAt = 64 + 128 * 8193;

    RunResult list = run_on(dir, img, {"-l", "IMG"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\n8190  M          s8190     " + std::to_string(dataAt) +
                            "     0  no           -  no\n"
                            "8191  LAST       v         " +
                            std::to_string(dataAt) +
                            "     7  no           -  no\n"
                            "8192  VERIFY     v         " +
                            std::to_string(dataAt + 8) + "    48  no           -  yes\n8193 items, "),
              std::string::npos)
        << list.out.substr(list.out.size() - 400);

    RunResult verify = run_on(dir, img, {"-v", "IMG"});
    EXPECT_EQ(verify.out, check_ok(img) + "ok   entry 8191 [LAST, v] 7 bytes sha1 " + sha1_hex(dir, "payload") +
                              "\nthe image verify ok! the checksum and 1 digest match\n");
    EXPECT_EQ(verify.status, 0) << verify.err;
}

TEST(ListAndVerify, AFailedWriteOfTheOutputFails) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    write_file(dir / "a.img", small_image(dir));
    for (const char* command : {"-l", "-v"}) {
        SCOPED_TRACE(command);
        RunResult r = sh("'" + kFwpack + "' " + command + " '" + dir / "a.img" + "' > /dev/full");
        EXPECT_EQ(r.err, "cannot write the standard output: No space left on device\n");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(List, ExtraWordsAreRefused) {
    TempDir dir;
    RunResult word = run({kFwpack, "-l", dir / "a.img", "--jsn"});
    EXPECT_EQ(word.out, "");
    EXPECT_EQ(word.err, "option --jsn: not an option of -l (see " + kFwpack + " --help)\n");
    EXPECT_EQ(word.status, 255);
    RunResult five = run({kFwpack, "-l", dir / "a.img", "--json", "x"});
    EXPECT_EQ(five.out, "");
    EXPECT_EQ(five.err, "usage: " + kFwpack + " -l <archive> [--sig <sigfile>] [--key <public key>]... [--json] (see " +
                            kFwpack + " --help)\n");
    EXPECT_EQ(five.status, 255);
    RunResult verify = run({kFwpack, "-v", dir / "a.img", "x"});
    EXPECT_EQ(verify.err, "usage: " + kFwpack +
                              " -v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--compatible <board>] "
                              "[--min-version <n>] [--threshold <k>] [--json] (see " +
                              kFwpack + " --help)\n");
    EXPECT_EQ(verify.status, 255);
}

// Options stand anywhere after the command word; "--" ends them, so an archive named like an option
// can still be listed.
TEST(List, OptionsInAnyOrder) {
    TempDir dir;
    write_file(dir / "a.img", small_image(dir));
    write_file(dir / "--json", small_image(dir));
    const RunResult expected = run({kFwpack, "-l", dir / "a.img", "--json"});
    ASSERT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(run({kFwpack, "-l", "--json", dir / "a.img"}).out, expected.out);
    EXPECT_EQ(run({kFwpack, "-l", "--json", "--", dir / "a.img"}).out, expected.out);
    RunResult named = run({kFwpack, "-l", "--", "--json"}, dir.path().string());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out.rfind("ID  MAIN TYPE", 0), 0u) << named.out;
}

// ---------------------------------------------------------------------------------------------
// Verification.

TEST(Verify, DigestRecordsAgainstTheirItems) {
    TempDir dir;
    const std::string data = "a=1\n";
    const std::string sha = sha1_hex(dir, data);
    const std::string good = "sha1sum " + sha;
    std::string wrong = good;
    wrong[20] = wrong[20] == '0' ? '1' : '0';
    const std::string zeros(48, '\0');
    std::string upper = good;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.replace(0, 8, "sha1sum ");
    const std::string fail = "the image verify fail!! 1 of 1 digest records failed\n";
    const std::string itemLine = "entry 0 [CONFIG, settings] 4 bytes";

    struct Case {
        const char* name;
        std::vector<ItemPlan> items;
        std::string out;  // after the check's lines
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"sound", {item("CONFIG", "settings", data), record("settings", good)},
         "ok   " + itemLine + " sha1 " + sha + "\nthe image verify ok! the checksum and 1 digest match\n", ""},
        {"wrong digest", {item("CONFIG", "settings", data), record("settings", wrong)}, "",
         "FAIL " + itemLine + ": sha1 " + sha + ", its digest record says " + wrong.substr(8) + "\n" + fail},
        {"empty item, empty record", {item("EMPTY", "none", ""), record("none", zeros)},
         "ok   entry 0 [EMPTY, none] 0 bytes, empty digest record\nthe image verify ok! the checksum and 1 digest match\n",
         ""},
        {"empty item, digest of nothing",
         {item("EMPTY", "none", ""), record("none", "sha1sum da39a3ee5e6b4b0d3255bfef95601890afd80709")},
         "ok   entry 0 [EMPTY, none] 0 bytes sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709\n"
         "the image verify ok! the checksum and 1 digest match\n",
         ""},
        {"empty record, item with data", {item("CONFIG", "settings", data), record("settings", zeros)}, "",
         "FAIL " + itemLine + ": its digest record is empty (48 zero bytes) but the item has data\n" + fail},
        {"upper-case digits", {item("CONFIG", "settings", data), record("settings", upper)}, "",
         "FAIL " + itemLine + ": its digest record is not \"sha1sum \" and 40 lowercase hex digits\n" + fail},
        {"short record", {item("CONFIG", "settings", data), record("settings", good.substr(0, 47))}, "",
         "FAIL " + itemLine + ": its digest record is 47 bytes, not 48\n" + fail},
        {"record past the end",
         {item("CONFIG", "settings", data),
          {.mainType = "VERIFY", .subType = "settings", .data = "", .verify = 1, .dataOffset = 1ull << 40,
           .itemSize = 48}},
         "", "FAIL " + itemLine + ": its digest record lies past the end of the file\n" + fail},
        {"data past the end",
         {{.mainType = "CONFIG", .subType = "settings", .data = "", .dataOffset = ~0ull - 2, .itemSize = 4},
          record("settings", good)},
         "", "FAIL " + itemLine + ": its data lies past the end of the file\n" + fail},
        {"record first", {record("settings", good), item("CONFIG", "settings", data)}, "",
         "FAIL entry 0 [VERIFY, settings]: a digest record with no item before it\n" + fail},
        {"record after another sub type", {item("CONFIG", "other", data), record("settings", good)}, "",
         "FAIL entry 1 [VERIFY, settings]: a digest record with no item before it\n" + fail},
        {"two records in a row",
         {item("CONFIG", "settings", data), record("settings", good), record("settings", good)},
         "ok   " + itemLine + " sha1 " + sha + "\n",
         "FAIL entry 2 [VERIFY, settings]: a digest record with no item before it\n"
         "the image verify fail!! 1 of 2 digest records failed\n"},
        {"no digest records", {item("CONFIG", "settings", data)},
         "the image verify ok! the checksum and 0 digests match\n", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = build_image(spec_of(c.items));
        RunResult r = run_on(dir, img, {"-v", "IMG"});
        EXPECT_EQ(r.out, check_ok(img) + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
    }
}

TEST(Verify, TheImageCheckComesFirst) {
    TempDir dir;
    const std::string good = small_image(dir);
    std::string damaged = good;
    damaged[725] ^= 1;  // a byte of the verified item: the checksum fails before any digest is read
    RunResult r = run_on(dir, damaged, {"-v", "IMG"});
    EXPECT_EQ(r.out, check_lines(reference_image_crc(damaged), le32(good, 0)));
    EXPECT_EQ(r.err, "image " + (dir / "image.bin") + ": its checksum does not match (computed 0x" +
                         hex(reference_image_crc(damaged)) + ", stored 0x" + hex(le32(good, 0)) +
                         ")\ncrc check fail !!! \nthe image check fail!!\n");
    EXPECT_EQ(r.status, 255);

    RunResult missing = run({kFwpack, "-v", dir / "missing.img"});
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "cannot open image " + (dir / "missing.img") + ": No such file or directory\nthe image check fail!!\n");
    EXPECT_EQ(missing.status, 255);

    std::string huge = build_image(spec_of({item("A", "a", "data")}));
    put_le32(huge, 24, 4000000000u);
    reseal(huge);
    r = run_on(dir, huge, {"-v", "IMG"});
    EXPECT_EQ(r.out, check_ok(huge));
    EXPECT_EQ(r.err, "cannot read image " + (dir / "image.bin") +
                         ": its item table of 4000000000 entries runs past the end of the file (196 bytes)\n"
                         "the image verify fail!!\n");
    EXPECT_EQ(r.status, 255);
}

// Items whose data ranges overlap: each distinct range would be read whole, so a table of many
// entries over one file would read the file many times over. Reading stops at the file's size.
TEST(Verify, OverlappingItemsCannotMakeItReadMoreThanTheFile) {
    TempDir dir;
    const std::string payload = random_bytes(64 * 1024, 7);
    ImagePlan plan;
    plan.items.push_back(item("P", "p", payload));
    const uint32_t copies = 2000;
    for (uint32_t i = 0; i < copies; ++i) {
        const std::string sub = numbered("c", i);
        plan.items.push_back({.mainType = "P", .subType = sub, .data = "", .dataOffset = 0, .itemSize = 64 * 1024 + i});
        plan.items.push_back(record(sub, "sha1sum " + std::string(40, '0')));
    }
    const std::string img = build_image(plan);
    RunResult r = run_on(dir, img, {"-v", "IMG"});
    EXPECT_EQ(r.status, 255);
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t p = 0; (p = r.err.find(text, p)) != std::string::npos; ++p) ++n;
        return n;
    };
    // Each range read is 64 KiB or more; together they stay within the file.
    const size_t read = count("its digest record says"), refused = count("its data overlaps data already verified");
    EXPECT_GE(read, 1u);
    EXPECT_LE(read * 64 * 1024, img.size());
    EXPECT_EQ(read + refused, copies);
    EXPECT_NE(r.err.find("the image verify fail!! 2000 of 2000 digest records failed\n"), std::string::npos);
}

// An item of 8 MiB that is mostly a hole: the digest covers the hole as zeros.
TEST(Verify, HolesInAnItemAreZeros) {
    TempDir dir;
    const uint64_t dataAt = 8192, size = (8u << 20) + 5;
    ImagePlan plan;
    plan.items = {{.mainType = "BIG", .subType = "zeros", .data = "", .dataOffset = dataAt, .itemSize = size},
                  record("zeros", std::string(48, 'x'))};
    plan.seal = false;
    const std::string path = dir / "holes.img";
    write_file(path, build_image(plan));
    const std::string pos = std::to_string(dataAt + (3u << 20) + 3);
    ASSERT_EQ(sh("truncate -s " + std::to_string(dataAt + size) + " '" + path + "' && printf xyz | dd of='" + path +
                 "' bs=1 seek=" + pos + " conv=notrunc status=none")
                  .status,
              0);
    RunResult sum = sh("tail -c +" + std::to_string(dataAt + 1) + " '" + path + "' | sha1sum");
    ASSERT_EQ(sum.status, 0);
    const std::string sha = sum.out.substr(0, 40);
    std::string bytes = read_file(path);
    bytes.replace(64 + 256, 48, "sha1sum " + sha);
    reseal(bytes);
    // Write back only the header and the record, so the hole stays a hole.
    write_file(dir / "head", bytes.substr(0, 64 + 256 + 48));
    ASSERT_EQ(sh("dd if='" + dir / "head" + "' of='" + path + "' conv=notrunc status=none").status, 0);

    RunResult r = run({kFwpack, "-v", path});
    EXPECT_EQ(r.out, check_ok(bytes) + "ok   entry 0 [BIG, zeros] " + std::to_string(size) + " bytes sha1 " + sha +
                         "\nthe image verify ok! the checksum and 1 digest match\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Images the packer writes: a file named in both lists and twice in the verify list (its data is
// stored once and digested once), and an empty file in the verify list (a record of zeros).
TEST(Verify, ImagesThePackerWrites) {
    TempDir dir;
    fs::create_directory(dir.path() / "src");
    const std::string big = random_bytes(300000, 11);
    write_file(dir / "src/big.bin", big);
    write_file(dir / "src/empty.bin", "");
    write_file(dir / "src/small.txt", "key=value\n");
    write_file(dir / "image.cfg",
               "[LIST_NORMAL]\r\nfile=\"big.bin\"\t\tmain_type=\"A\"\t\tsub_type=\"a\"\r\n"
               "[LIST_VERIFY]\r\nfile=\"big.bin\"\t\tmain_type=\"B\"\t\tsub_type=\"b\"\r\n"
               "file=\"big.bin\"\t\tmain_type=\"C\"\t\tsub_type=\"c\"\r\n"
               "file=\"empty.bin\"\t\tmain_type=\"E\"\t\tsub_type=\"e\"\r\n"
               "file=\"small.txt\"\t\tmain_type=\"S\"\t\tsub_type=\"s\"\r\n");
    RunResult pack = run({kFwpack, "-r", dir / "image.cfg", dir / "src/", dir / "out.img"});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;

    const std::string img = read_file(dir / "out.img");
    const std::string bigSha = sha1_hex(dir, big), smallSha = sha1_hex(dir, "key=value\n");
    RunResult r = run({kFwpack, "-v", dir / "out.img"});
    EXPECT_EQ(r.out, check_ok(img) + "ok   entry 1 [B, b] 300000 bytes sha1 " + bigSha +
                         "\nok   entry 3 [C, c] 300000 bytes sha1 " + bigSha +
                         "\nok   entry 5 [E, e] 0 bytes, empty digest record\n"
                         "ok   entry 7 [S, s] 10 bytes sha1 " +
                         smallSha + "\nthe image verify ok! the checksum and 4 digests match\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // A digest record changed and the image sealed again: only the digest can tell.
    std::string tampered = img;
    const size_t at = tampered.find("sha1sum " + smallSha);
    ASSERT_NE(at, std::string::npos);
    tampered[at + 8] = tampered[at + 8] == 'f' ? 'e' : 'f';
    reseal(tampered);
    write_file(dir / "tampered.img", tampered);
    r = run({kFwpack, "-v", dir / "tampered.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("FAIL entry 7 [S, s] 10 bytes: sha1 " + smallSha + ", its digest record says " +
                         tampered.substr(at + 8, 40) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the image verify fail!! 1 of 4 digest records failed\n"), std::string::npos);
    EXPECT_EQ(run({kFwpack, "-c", dir / "tampered.img"}).status, 0);

    // The bundled example lists as its manual page shows it.
    RunResult ex = run(
        {kFwpack, "-r", kSourceDir + "/examples/image.cfg", kSourceDir + "/examples/payloads/", dir / "example.img"});
    ASSERT_EQ(ex.status, 0) << ex.err;
    r = run({kFwpack, "-l", dir / "example.img"});
    EXPECT_EQ(r.out.substr(0, r.out.rfind("stored checksum")),
              "ID  MAIN TYPE  SUB TYPE  OFFSET   SIZE  SPARSE  SHARES  DIGEST\n"
              " 0  KERNEL     boot         704   3005  no           -  no\n"
              " 1  ROOTFS     system      3712  10244  no           -  no\n"
              " 2  KERNEL     recovery     704   3005  no           0  no\n"
              " 3  CONFIG     settings   13956     53  no           -  no\n"
              " 4  VERIFY     settings   14012     48  no           -  yes\n"
              "5 items, image size 14060 bytes, ");
    EXPECT_EQ(run({kFwpack, "-v", dir / "example.img"}).status, 0);
}

// ---------------------------------------------------------------------------------------------
// --help and --version.

TEST(HelpAndVersion, Fwpack) {
    const std::string self = kFwpack;
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        RunResult help = run({self, word});
        EXPECT_EQ(help.out, fwpack_usage(self) +
                                "\nExit status: 0 on success, non-zero on a failure (255 for most; 20 to 31 tell the "
                                "signature\nfailures apart, 40 to 43 the delta refusals). See fwpack(1).\n\n"
                                "-q, --quiet: print only failures and warnings (what a command is asked to print, "
                                "such as a\nlisting or a document, is still printed); before the command word (the "
                                "only place -r, -d and\n-c take it: fwpack -q -r ...), or among the options of the "
                                "other commands.\n");
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.status, 0);
    }

    RunResult version = run({self, "--version"});
    EXPECT_EQ(version.out, std::string("fwpack ") + FWPACK_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
}

// An option wherever it stands: the help or the version, and nothing read or written.
TEST(HelpAndVersion, Blocksieve) {
    const std::string helpText =
        "usage: blocksieve [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]]\n"
        "       blocksieve --rebuild LIST_FILE DATA_FILE RAW_IMAGE\n"
        "\n"
        "Writes the non-zero 4096-byte blocks of a raw ext4 image to a data file and a version 1\n"
        "block transfer list that says where they belong. An Android sparse image is read as the\n"
        "image it describes. --rebuild makes the raw image again from a list and its data file.\n"
        "\n"
        "  RAW_IMAGE  the raw ext4 image to read        (default: system.img)\n"
        "  DATA_FILE  the data file to write            (default: system.new.dat,\n"
        "                                                or system.new.dat.br with --brotli)\n"
        "  LIST_FILE  the transfer list to write        (default: system.transfer.list)\n"
        "\n"
        "  --brotli[=QUALITY]  write the data file brotli-compressed, QUALITY 0 to 11 (default 6)\n"
        "  --rebuild  read LIST_FILE and DATA_FILE (brotli-compressed when its name ends in .br)\n"
        "             and write RAW_IMAGE; all three arguments are needed\n"
        "  -q, --quiet  print only failures and warnings\n"
        "  -h, --help  print this help and exit\n"
        "  --version   print the version and exit\n"
        "  --          end the options: the words after it are paths, even those that begin with -\n"
        "\n"
        "Options may stand anywhere before --. Exit status: 0 on success, 1 on any failure.\n"
        "See blocksieve(1).\n";
    const std::string versionText = std::string("blocksieve ") + FWPACK_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        const std::string& out;
    };
    const std::vector<Case> cases = {
        {{"--help"}, helpText},
        {{"-h"}, helpText},
        {{"missing.img", "--help"}, helpText},
        {{"--rebuild", "--help"}, helpText},
        {{"--version", "a", "b"}, versionText},
        {{"a.img", "b.dat", "--version"}, versionText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        std::vector<std::string> argv = {kBlocksieve};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv, dir.path().string());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

}  // namespace
