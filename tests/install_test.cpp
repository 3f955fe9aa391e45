// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Installation: `cmake --install` of the build tree these tests run in, into a scratch prefix, and
// the installed programs, manual pages and completions; and the Debian package that CPack builds
// from it, with what lintian says of it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "test_util.h"

using namespace testutil;

namespace {

const std::string kBuildDir = BUILD_DIR;
const std::string kCmake = CMAKE_COMMAND_PATH;

// The text of a gzip file.
std::string gunzip(const std::string& path) {
    RunResult r = run({"gzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
}

// Files under `root` installed in the layout both the prefix install and the package share.
void expect_data_files(const std::string& root) {
    for (const char* page : {"fwpack.1", "blocksieve.1"}) {
        SCOPED_TRACE(page);
        const std::string installed = root + "/share/man/man1/" + page + ".gz";
        ASSERT_TRUE(file_exists(installed));
        EXPECT_FALSE(file_exists(root + "/share/man/man1/" + page));
        EXPECT_EQ(gunzip(installed), read_file(kSourceDir + "/docs/man/" + page));
        // gzip -9n: best compression (extra flags 2), no time stamp and no file name (flags 0).
        const std::string header = read_file(installed).substr(0, 10);
        EXPECT_EQ(header.substr(3, 5), std::string(5, '\0'));
        EXPECT_EQ(header[8], '\2');
    }
    for (const char* program : {"fwpack", "blocksieve"}) {
        const std::string installed = root + "/share/bash-completion/completions/" + program;
        ASSERT_TRUE(file_exists(installed)) << installed;
        EXPECT_EQ(read_file(installed), read_file(kSourceDir + "/scripts/completion/" + program + ".bash"));
    }
    const std::string doc = root + "/share/doc/fwpack-tools/";
    EXPECT_EQ(read_file(doc + "copyright"), read_file(kSourceDir + "/packaging/deb/copyright"));
    EXPECT_EQ(gunzip(doc + "changelog.Debian.gz"), read_file(kSourceDir + "/packaging/deb/changelog"));
}

TEST(Install, ProgramsManualPagesAndCompletionsIntoAPrefix) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    RunResult install = run({kCmake, "--install", kBuildDir, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    expect_data_files(prefix);

    // Nothing but the programs goes to bin/.
    std::vector<std::string> programs;
    for (const auto& e : fs::directory_iterator(prefix + "/bin")) programs.push_back(e.path().filename().string());
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"blocksieve", "fwpack", "fwverify"}));

    RunResult version = run({prefix + "/bin/fwpack", "--version"});
    EXPECT_EQ(version.out, std::string("fwpack ") + FWPACK_VERSION + "\n");
    EXPECT_EQ(version.status, 0);
    RunResult help = run({prefix + "/bin/blocksieve", "--help"});
    EXPECT_EQ(help.out.rfind("usage: blocksieve [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]]\n", 0), 0u)
        << help.out;
    EXPECT_EQ(help.status, 0);

    // The installed fwpack packs and verifies the bundled example.
    RunResult pack = run({prefix + "/bin/fwpack", "-r", kSourceDir + "/examples/image.cfg",
                          kSourceDir + "/examples/payloads/", dir / "example.img"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult verify = run({prefix + "/bin/fwpack", "-v", dir / "example.img"});
    EXPECT_EQ(verify.status, 0) << verify.err;

    // The installed page is what `man` finds by name under the prefix, and it renders.
    if (have_program("man")) {
        RunResult man = sh("MANPATH='" + prefix + "/share/man' MANWIDTH=80 man fwpack 2>&1 | cat");
        EXPECT_NE(man.out.find("fwpack - pack, list, verify, check and unpack firmware upgrade images"),
                  std::string::npos)
            << man.out;
    }
}

// The Debian package: the programs under /usr/bin, hardened and stripped, the pages, completions,
// copyright and changelog under /usr/share, the package fields, and no lintian error or warning.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("dpkg-deb") || !have_program("cpack")) return;
        dir_ = new TempDir;
        const std::string cpack = fs::path(kCmake).parent_path() / "cpack";
        pack_ = new RunResult(run({fs::exists(cpack) ? cpack : "cpack", "-G", "DEB", "-B", dir_->path().string(),
                                   "--config", kBuildDir + "/CPackConfig.cmake"}));
        for (const auto& e : fs::directory_iterator(dir_->path()))
            if (e.path().extension() == ".deb") deb_ = e.path().string();
        if (!deb_.empty()) run({"dpkg-deb", "-x", deb_, *dir_ / "root"});
    }
    static void TearDownTestSuite() {
        delete pack_;
        delete dir_;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "dpkg-deb or cpack not found";
        ASSERT_FALSE(deb_.empty()) << pack_->out << pack_->err;
    }
    static std::string root() { return *dir_ / "root"; }

    static inline TempDir* dir_ = nullptr;
    static inline RunResult* pack_ = nullptr;
    static inline std::string deb_;
};

TEST_F(DebianPackage, FilesAndFields) {
    EXPECT_EQ(fs::path(deb_).filename().string(), std::string("fwpack-tools_") + FWPACK_DEB_VERSION + "_amd64.deb");
    RunResult contents = run({"dpkg-deb", "-c", deb_});
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const char* path : {"./usr/bin/fwpack", "./usr/bin/blocksieve", "./usr/share/man/man1/fwpack.1.gz",
                             "./usr/share/man/man1/blocksieve.1.gz"}) {
        EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path << "\n" << contents.out;
    }
    expect_data_files(root() + "/usr");

    RunResult fields = run({"dpkg-deb", "-f", deb_, "Package", "Version", "Section", "Maintainer", "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: fwpack-tools\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + FWPACK_DEB_VERSION + "\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Section: utils\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Maintainer: fwpack tools team <fwpack-tools@example.invalid>\n"), std::string::npos);
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libstdc++6"), std::string::npos) << fields.out;

    // The changelog's newest entry is this very version.
    const std::string changelog = gunzip(root() + "/usr/share/doc/fwpack-tools/changelog.Debian.gz");
    EXPECT_EQ(changelog.rfind(std::string("fwpack-tools (") + FWPACK_DEB_VERSION + ") ", 0), 0u) << changelog;

    // Unpacked (as dpkg would lay it out), the programs run.
    RunResult version = run({root() + "/usr/bin/fwpack", "--version"});
    EXPECT_EQ(version.out, std::string("fwpack ") + FWPACK_VERSION + "\n");
}

TEST_F(DebianPackage, ProgramsAreHardenedAndStripped) {
    if (!have_program("readelf")) GTEST_SKIP() << "readelf not found";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build's programs are instrumented, not hardened";
#endif
    for (const char* program : {"fwpack", "blocksieve"}) {
        SCOPED_TRACE(program);
        const std::string path = root() + "/usr/bin/" + program;
        RunResult elf =
            run({"readelf", "-W", "--file-header", "--sections", "--segments", "--dynamic", "--dyn-syms", path});
        ASSERT_EQ(elf.status, 0) << elf.err;
        EXPECT_NE(elf.out.find("DYN (Position-Independent Executable file)"), std::string::npos);
        EXPECT_NE(elf.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_NE(elf.out.find("BIND_NOW"), std::string::npos);
        EXPECT_NE(elf.out.find("__stack_chk_fail"), std::string::npos);
        EXPECT_NE(elf.out.find("_chk@"), std::string::npos);  // a fortified C library call
        EXPECT_EQ(elf.out.find(".symtab"), std::string::npos);
        EXPECT_EQ(elf.out.find(" .comment "), std::string::npos);
        EXPECT_EQ(elf.out.find(" .note "), std::string::npos);
    }
}

TEST_F(DebianPackage, LintianReportsNoErrorOrWarning) {
    if (!have_program("lintian")) GTEST_SKIP() << "lintian not found (scripts/test.sh installs it)";
    RunResult lintian = run({"lintian", "--info", deb_});
    std::istringstream lines(lintian.out);
    std::string line, faults;
    while (std::getline(lines, line))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) faults += line + "\n";
    EXPECT_EQ(faults, "") << lintian.out << lintian.err;
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
}

}  // namespace
