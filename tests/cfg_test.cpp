// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The image.cfg parser, in process: the chain it hangs on the decoder, the item count, and its
// exact messages on standard output and standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "image/voraImage.h"

namespace {

struct Entry {
    std::string file, main_type, sub_type;
    int verify;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.file << ", " << e.main_type << ", " << e.sub_type << ", verify " << e.verify << "}";
}

// One item line in the form the unpacker writes.
std::string item(const std::string& file, const std::string& mainType, const std::string& subType,
                 const std::string& end = "\r\n") {
    return "file=\"" + file + "\"\t\tmain_type=\"" + mainType + "\"\t\tsub_type=\"" + subType + "\"" + end;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

const std::string kNormal = "[LIST_NORMAL]\r\n";
const std::string kVerify = "[LIST_VERIFY]\r\n";
const std::string kBasic = kNormal + item("boot.img", "IMG", "BOOT") + item("system.img", "IMG", "SYSTEM") + "\r\n" +
                           kVerify + item("recovery.img", "IMG", "RECOVERY");
// clang-format off
const std::vector<Entry> kBasicEntries = {
    {"boot.img", "IMG", "BOOT", 0}, {"system.img", "IMG", "SYSTEM", 0}, {"recovery.img", "IMG", "RECOVERY", 1}};

const std::string kNoNormal = "image.cfg parse err: miss [LIST_NORMAL] node \n";
const std::string kNoVerify = "image.cfg parse: no [LIST_VERIFY] node \n";

// itemTotal is set to this before every parse: the parser adds to it on success and leaves it as
// it was on failure.
constexpr int32_t kTotalBefore = 100;

class CfgParse : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(VoraImage_Init(), nullptr); }
    void TearDown() override {
        image_cfg_free();
        VoraImage_Final(ImageDecoder);
    }

    struct Outcome {
        int rc;
        std::string out, err;
    };

    // Parses `text` from a buffer of exactly its length, with nothing after it, so that the
    // address sanitizer catches any read past the end.
    static Outcome parse(const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        ImageDecoder->itemTotal = kTotalBefore;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = image_cfg_parse(buffer.data(), buffer.size());
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {rc, out, err};
    }

    static std::vector<Entry> chain() {
        std::vector<Entry> entries;
        for (const filelist_t* e = ImageDecoder->fileList; e; e = e->next)
            entries.push_back({e->file, e->main_type, e->sub_type, e->verify});
        return entries;
    }
};
// clang-format on

struct CfgCase {
    const char* name;
    std::string text;
    std::vector<Entry> entries;  // empty: the parse fails
    int32_t itemsAdded;
    std::string out;
    std::string err;
};

void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

class CfgTable : public CfgParse, public ::testing::WithParamInterface<CfgCase> {};

TEST_P(CfgTable, ChainCountAndMessages) {
    const CfgCase& c = GetParam();
    Outcome r = parse(c.text);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.entries.empty()) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(ImageDecoder->fileList, nullptr);
        EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore);
    } else {
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(chain(), c.entries);
        EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore + c.itemsAdded);
    }
}

const std::string k127(127, 'f');
const std::string k32(32, 't');

// clang-format off
const CfgCase kLayoutCases[] = {
    {"basic_crlf", kBasic, kBasicEntries, 4, "", ""},
    {"basic_lf", replace_all(kBasic, "\r\n", "\n"), kBasicEntries, 4, "", ""},
    {"basic_lone_cr", replace_all(kBasic, "\r\n", "\r"), kBasicEntries, 4, "", ""},
    {"basic_no_final_line_end", kBasic.substr(0, kBasic.size() - 2), kBasicEntries, 4, "", ""},
    {"blank_lines_anywhere",
     "\r\n\n\r" + kNormal + "\n\n" + item("boot.img", "IMG", "BOOT", "\r\r\n") + item("system.img", "IMG", "SYSTEM") +
         "\n\r\n\r" + kVerify + "\r\n" + item("recovery.img", "IMG", "RECOVERY", "\n\n\n"),
     kBasicEntries, 4, "", ""},
    {"comment_with_file_key",
     kNormal + "#file=\"x.img\"\tmain_type=\"IMG\"\tsub_type=\"X\"\r\n" + item("boot.img", "IMG", "BOOT") +
         item("system.img", "IMG", "SYSTEM") + kVerify + "# file=\"recovery.img\" main_type=\"IMG\" sub_type=\"BOOT\"\r\n" +
         item("recovery.img", "IMG", "RECOVERY"),
     kBasicEntries, 4, "", ""},
    {"comment_naming_verify_header_above_lists", "# items of [LIST_VERIFY] get a digest\r\n" + kBasic, kBasicEntries,
     4, "", ""},
    {"comment_naming_normal_header_inside_verify_list",
     kNormal + item("boot.img", "IMG", "BOOT") + item("system.img", "IMG", "SYSTEM") + kVerify +
         "#[LIST_NORMAL] would start the normal list again\r\n" + item("recovery.img", "IMG", "RECOVERY"),
     kBasicEntries, 4, "", ""},
    {"normal_header_only_in_a_comment",
     "# [LIST_NORMAL] is left out on purpose\n" + item("a.img", "A", "1", "\n") + kVerify + item("b.img", "B", "1", "\n"),
     {{"a.img", "A", "1", 0}, {"b.img", "B", "1", 1}}, 3, kNoNormal, ""},
    {"header_text_inside_a_line_counts",
     "lists: [LIST_NORMAL]\n" + item("a.img", "A", "1") + "  [LIST_VERIFY] follows\n" + item("b.img", "B", "1"),
     {{"a.img", "A", "1", 0}, {"b.img", "B", "1", 1}}, 3, "", ""},
    {"line_above_both_headers_is_invalid",
     item("early.img", "IMG", "EARLY") + kBasic + "", kBasicEntries, 4, "invalid list\n", ""},
    {"only_verify_header",
     item("a.img", "A", "1") + item("b.img", "B", "1") + kVerify + item("c.img", "C", "1"),
     {{"a.img", "A", "1", 0}, {"b.img", "B", "1", 0}, {"c.img", "C", "1", 1}}, 4, kNoNormal, ""},
    {"only_normal_header_lines_above_go_to_verify_list",
     item("v.img", "V", "1") + kNormal + item("a.img", "A", "1") + item("b.img", "B", "1"),
     {{"v.img", "V", "1", 1}, {"a.img", "A", "1", 0}, {"b.img", "B", "1", 0}}, 4, kNoVerify, ""},
    {"verify_list_first",
     item("early.img", "E", "1") + kVerify + item("v.img", "V", "1") + kNormal + item("a.img", "A", "1") +
         item("b.img", "B", "1"),
     {{"v.img", "V", "1", 1}, {"a.img", "A", "1", 0}, {"b.img", "B", "1", 0}}, 4, "invalid list\n", ""},
    {"lists_alternate_by_first_headers_only",
     kNormal + item("a.img", "A", "1") + kVerify + item("b.img", "B", "1") + kNormal + item("c.img", "C", "1"),
     {{"a.img", "A", "1", 0}, {"b.img", "B", "1", 1}, {"c.img", "C", "1", 1}}, 5, "", ""},
    {"neither_header", item("a.img", "A", "1") + "# [LIST_NORMAL]\n#[LIST_VERIFY]\n", {}, 0, kNoNormal + kNoVerify, ""},
    {"empty_text", "", {}, 0, kNoNormal + kNoVerify, ""},
    {"lines_without_file_key_are_ignored",
     kNormal + "main_type=\"IMG\" sub_type=\"X\"\r\nrandom words\r\n" + item("a.img", "A", "1"),
     {{"a.img", "A", "1", 0}}, 1, kNoVerify, ""},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Layout, CfgTable, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// clang-format off
const CfgCase kLineCases[] = {
    {"key_order_sub_file_main", kNormal + "sub_type=\"BOOT\"\tfile=\"boot.img\"\tmain_type=\"IMG\"\r\n",
     {{"boot.img", "IMG", "BOOT", 0}}, 1, kNoVerify, ""},
    {"key_order_main_sub_file", kNormal + "main_type=\"IMG\" sub_type=\"BOOT\" file=\"boot.img\"",
     {{"boot.img", "IMG", "BOOT", 0}}, 1, kNoVerify, ""},
    {"text_between_key_and_quote",
     kNormal + "file= name:\"boot.img\"  main_type=\t\t\"IMG\" sub_type=  (x) \"BOOT\" trailing words\n",
     {{"boot.img", "IMG", "BOOT", 0}}, 1, kNoVerify, ""},
    {"file_key_inside_a_longer_key", kNormal + "sub_file=\"x.img\" main_type=\"IMG\" sub_type=\"X\"\n",
     {{"x.img", "IMG", "X", 0}}, 1, kNoVerify, ""},
    {"values_keep_spaces_and_tabs", kNormal + item("dir/my file.img", "IMG 2", "\tSUB"),
     {{"dir/my file.img", "IMG 2", "\tSUB", 0}}, 1, kNoVerify, ""},
    // 32 characters fill the table's type field, which then has no NUL: such types round-trip.
    {"limits_127_and_32", kNormal + item(k127, k32, k32), {{k127, k32, k32, 0}}, 1, kNoVerify, ""},
    {"same_file_different_types",
     kNormal + item("boot.img", "IMG", "BOOT") + kVerify + item("boot.img", "IMG", "BOOT2"),
     {{"boot.img", "IMG", "BOOT", 0}, {"boot.img", "IMG", "BOOT2", 1}}, 3, "", ""},
    {"same_sub_type_different_main_type", kNormal + item("a.img", "A", "X") + item("b.img", "B", "X"),
     {{"a.img", "A", "X", 0}, {"b.img", "B", "X", 0}}, 2, kNoVerify, ""},
    {"pair_is_not_a_concatenation", kNormal + item("a.img", "AB", "C") + item("b.img", "A", "BC"),
     {{"a.img", "AB", "C", 0}, {"b.img", "A", "BC", 0}}, 2, kNoVerify, ""},
    {"repeated_pair", kNormal + item("a.img", "IMG", "BOOT") + kVerify + item("b.img", "IMG", "BOOT"), {}, 0, "",
     "Error: config file is illegal! \nmain_type:[IMG] sub_type:[BOOT] is reduplicate \n"},
    {"repeated_pair_named_by_first_entry_in_chain",
     kNormal + item("a.img", "IMG", "A") + item("b.img", "IMG", "B") + item("c.img", "IMG", "C") +
         item("b2.img", "IMG", "B") + item("a2.img", "IMG", "A"),
     {}, 0, kNoVerify, "Error: config file is illegal! \nmain_type:[IMG] sub_type:[A] is reduplicate \n"},
    {"no_item_lines", kNormal + "# file=\"a.img\"\r\n" + kVerify + "\r\n", {}, 0, "", "configuration file image.cfg: no item lines\n"},
    {"only_invalid_item_lines", item("a.img", "A", "1") + kNormal + kVerify, {}, 0, "invalid list\n",
     "configuration file image.cfg: no item line under [LIST_NORMAL] or [LIST_VERIFY]\n"},
    // An invalid-list line is refused before its values are looked at.
    {"invalid_list_line_not_checked", "file=\"a.img\n" + kNormal + item("b.img", "B", "1") + kVerify,
     {{"b.img", "B", "1", 0}}, 1, "invalid list\n", ""},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Lines, CfgTable, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Line 1 is the header; the text then has blank lines in all three line-end forms and a comment so
// that the faulty item line is physical line 7.
const std::string kLeadIn = "[LIST_NORMAL]\r\n\n\r# comment\r\n" + item("ok.img", "OK", "1", "\n") + "\r\n";

CfgCase malformed(const char* name, const std::string& line, const std::string& fault) {
    return {name,      kLeadIn + line + "\r\n" + item("later.img", "L", "1"), {}, 0,
            kNoVerify, "configuration file image.cfg line 7: " + fault + "\n"};
}

// clang-format off
const CfgCase kMalformedCases[] = {
    malformed("no_main_type_key", "file=\"a.img\" sub_type=\"S\"", "item line has no main_type="),
    malformed("no_sub_type_key", "file=\"a.img\" main_type=\"M\"", "item line has no sub_type="),
    malformed("sub_type_key_misspelt", "file=\"a.img\" main_type=\"M\" subtype=\"S\"", "item line has no sub_type="),
    malformed("file_no_opening_quote", "main_type=\"M\" sub_type=\"S\" file=a.img", "file= has no opening double quote"),
    malformed("file_no_closing_quote", "main_type=\"M\" sub_type=\"S\" file=\"a.img", "file= has no closing double quote"),
    malformed("main_type_no_opening_quote", "file=\"a.img\" sub_type=\"S\" main_type=M",
              "main_type= has no opening double quote"),
    malformed("main_type_no_closing_quote", "file=\"a.img\" sub_type=\"S\" main_type=\"M",
              "main_type= has no closing double quote"),
    malformed("sub_type_no_opening_quote", "file=\"a.img\" main_type=\"M\" sub_type=S",
              "sub_type= has no opening double quote"),
    malformed("sub_type_no_closing_quote", "file=\"a.img\" main_type=\"M\" sub_type=\"S",
              "sub_type= has no closing double quote"),
    malformed("file_128", item(k127 + "f", "M", "S", ""), "file= value is longer than 127 characters"),
    malformed("main_type_33", item("a.img", k32 + "t", "S", ""), "main_type= value is longer than 32 characters"),
    malformed("sub_type_33", item("a.img", "M", k32 + "t", ""), "sub_type= value is longer than 32 characters"),
    malformed("file_empty", item("", "M", "S", ""), "file= value is empty"),
    malformed("main_type_empty", item("a.img", "", "S", ""), "main_type= value is empty"),
    malformed("sub_type_empty", item("a.img", "M", "", ""), "sub_type= value is empty"),
    malformed("nul_in_file", item(std::string("a\0b.img", 7), "M", "S", ""), "file= value contains a NUL byte"),
    malformed("nul_in_sub_type", item("a.img", "M", std::string("S\0", 2), ""), "sub_type= value contains a NUL byte"),
    // A quote on the next line does not close a value.
    malformed("closing_quote_on_next_line", "file=\"a.img\" main_type=\"M\" sub_type=\"S\r\"\"",
              "sub_type= has no closing double quote"),
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Malformed, CfgTable, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts cut off right after a key or inside a value: the end of the buffer is the end of the line.
// clang-format off
const CfgCase kEndOfTextCases[] = {
    {"ends_after_file_key", kNormal + "file=", {}, 0, kNoVerify, "configuration file image.cfg line 2: file= has no opening double quote\n"},
    {"ends_inside_file_value", kNormal + "file=\"abc", {}, 0, kNoVerify,
     "configuration file image.cfg line 2: file= has no closing double quote\n"},
    {"ends_after_sub_type_key", kNormal + "file=\"a\" main_type=\"M\" sub_type=", {}, 0, kNoVerify,
     "configuration file image.cfg line 2: sub_type= has no opening double quote\n"},
    {"ends_inside_header", "[LIST_NORMA", {}, 0, kNoNormal + kNoVerify, ""},
    {"nul_bytes_outside_values_are_ordinary",
     std::string("[LIST_NORMAL]\0\n", 15) + std::string("file=\"a.img\"\0main_type=\"M\"\0sub_type=\"S\"\0", 40),
     {{"a.img", "M", "S", 0}}, 1, kNoVerify, ""},
    {"nul_does_not_end_the_text", std::string("[LIST_NORMAL]\n\0\n", 16) + item("a.img", "M", "S"),
     {{"a.img", "M", "S", 0}}, 1, kNoVerify, ""},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(EndOfText, CfgTable, ::testing::ValuesIn(kEndOfTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure after accepted lines (one of them in the verify list) takes back the whole chain and
// the count, and the chain can be parsed again afterwards.
TEST_F(CfgParse, FailureLeavesNoChainAndParsingAgainWorks) {
    Outcome bad = parse(kBasic + item("x.img", "IMG", ""));
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.err, "configuration file image.cfg line 7: sub_type= value is empty\n");
    EXPECT_EQ(ImageDecoder->fileList, nullptr);
    EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore);

    Outcome good = parse(kBasic);
    EXPECT_EQ(good.rc, 0);
    EXPECT_EQ(chain(), kBasicEntries);
    EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore + 4);
}

// "prefix" followed by the number (appended rather than concatenated: g++ 12 warns falsely on
// a literal plus a temporary string).
std::string numbered(const char* prefix, int n, const char* suffix = "") {
    std::string s = prefix;
    s += std::to_string(n);
    s += suffix;
    return s;
}

// A generated configuration of 100 000 item lines: every entry in text order and the count. Then
// two repeated pairs at the end of it: the one reported is the pair whose first entry comes first
// in the chain, not the first repetition met.
TEST_F(CfgParse, LargeConfiguration) {
    constexpr int kLines = 100000;
    std::string text = kNormal;
    for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) text += kVerify;
        text += item(numbered("f", i % 1000, ".img"), numbered("T", i % 7), numbered("S", i));
    }
    Outcome r = parse(text);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<Entry> entries = chain();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        Entry want{numbered("f", i % 1000, ".img"), numbered("T", i % 7), numbered("S", i), i >= kLines / 2 ? 1 : 0};
        ASSERT_EQ(entries[i], want) << "entry " << i;
    }
    EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore + kLines + kLines / 2);

    image_cfg_free();
    text += item("late1.img", "T0", "S70000") + item("late2.img", "T3", "S3");
    r = parse(text);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Error: config file is illegal! \nmain_type:[T3] sub_type:[S3] is reduplicate \n");
    EXPECT_EQ(ImageDecoder->fileList, nullptr);
    EXPECT_EQ(ImageDecoder->itemTotal, kTotalBefore);
}

}  // namespace
