// The output module in process: a new name is given to the complete file only, an entry that
// appears at the name while the file is written is replaced, and a discarded output leaves
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_file.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(OutputFile, ANewNameAppearsOnlyWhenTheFileIsComplete) {
    TempDir dir;
    OutputDir out;
    ASSERT_TRUE(out.open(dir.path().string()));
    OutputFile f;
    ASSERT_TRUE(f.create(out, "new.bin"));
    ASSERT_TRUE(f.write("half", 4));
    EXPECT_FALSE(file_exists(dir / "new.bin"));
    ASSERT_TRUE(f.write(" and the rest", 13));
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(read_file(dir / "new.bin"), "half and the rest");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.bin"});
}

TEST(OutputFile, AnEntryThatAppearsMeanwhileIsReplaced) {
    for (const char* kind : {"file", "link"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        write_file(dir / "victim", "victim");
        OutputDir out;
        ASSERT_TRUE(out.open(dir.path().string()));
        OutputFile f;
        ASSERT_TRUE(f.create(out, "late.bin"));
        ASSERT_TRUE(f.write("mine", 4));
        if (std::string(kind) == "file") {
            write_file(dir / "late.bin", "someone else's");
        } else {
            fs::create_symlink("victim", dir / "late.bin");
        }
        ASSERT_TRUE(f.commit());
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "late.bin")));
        EXPECT_EQ(read_file(dir / "late.bin"), "mine");
        EXPECT_EQ(read_file(dir / "victim"), "victim");
        EXPECT_EQ(names_in(dir.path()).size(), 2u) << "a temporary file was left";
    }
}

TEST(OutputFile, ADiscardedOutputLeavesNothing) {
    TempDir dir;
    write_file(dir / "old.bin", "the old file");
    OutputDir out;
    ASSERT_TRUE(out.open(dir.path().string()));
    {
        OutputFile fresh, replacing;
        ASSERT_TRUE(fresh.create(out, "new.bin"));
        ASSERT_TRUE(replacing.create(out, "old.bin"));
        ASSERT_TRUE(fresh.write("x", 1));
        ASSERT_TRUE(replacing.write("y", 1));
    }  // destroyed without a commit
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(read_file(dir / "old.bin"), "the old file");
}

}  // namespace
