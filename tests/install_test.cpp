// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Installation: `cmake --install` of the build tree these tests run in, into a scratch prefix, and
// the installed programs, manual pages and completions; the Debian package that CPack builds from
// it, with what lintian says of it; and the compiler flags every source of the programs got.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Files under `root` installed in the layout both the prefix install and the package share; the
// Debian changelog and lintian overrides only in the package.
void expect_data_files(const std::string& root, bool package) {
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
    for (const char* program : {"fwpack", "blocksieve", "fwverify"}) {
        const std::string installed = root + "/share/bash-completion/completions/" + program;
        ASSERT_TRUE(file_exists(installed)) << installed;
        EXPECT_EQ(read_file(installed), read_file(kSourceDir + "/scripts/completion/" + program + ".bash"));
    }
    const std::string doc = root + "/share/doc/fwpack-tools/";
    EXPECT_EQ(read_file(doc + "copyright"), read_file(kSourceDir + "/packaging/deb/copyright"));
    EXPECT_EQ(gunzip(doc + "changelog.gz"), read_file(kSourceDir + "/CHANGELOG.md"));
    const std::string overrides = root + "/share/lintian/overrides/fwpack-tools";
    EXPECT_EQ(file_exists(doc + "changelog.Debian.gz"), package);
    EXPECT_EQ(file_exists(overrides), package);
    if (package) {
        EXPECT_EQ(gunzip(doc + "changelog.Debian.gz"), read_file(kSourceDir + "/packaging/deb/changelog"));
        EXPECT_EQ(read_file(overrides), read_file(kSourceDir + "/packaging/deb/lintian-overrides"));
    }
}

// The first line of `text` that starts with `prefix`, empty when there is none.
std::string first_line_with(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

TEST(Install, ProgramsManualPagesAndCompletionsIntoAPrefix) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    RunResult install = run({kCmake, "--install", kBuildDir, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    expect_data_files(prefix, false);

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
        RunResult man = sh("MANPATH='" + prefix + "/share/man' MANWIDTH=200 man fwpack 2>&1 | cat");
        // The NAME line as the page's source has it, with its escaped hyphens.
        std::string name = first_line_with(read_file(kSourceDir + "/docs/man/fwpack.1"), "fwpack \\- ");
        for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.erase(at, 1);
        ASSERT_NE(name, "");
        EXPECT_NE(man.out.find(name), std::string::npos) << name << "\n" << man.out;
    }
}

// The manual pages and the upstream changelog name the version that the build reports.
TEST(Install, DocumentsNameThisVersion) {
    for (const char* page : {"fwpack.1", "blocksieve.1"}) {
        const std::string th = first_line_with(read_file(kSourceDir + "/docs/man/" + page), ".TH ");
        EXPECT_NE(th.find(std::string("\"fwpack tools ") + FWPACK_VERSION + "\""), std::string::npos)
            << page << ": " << th;
    }
    const std::string newest = first_line_with(read_file(kSourceDir + "/CHANGELOG.md"), "## ");
    EXPECT_EQ(newest.rfind(std::string("## ") + FWPACK_VERSION + " - ", 0), 0u) << newest;
}

// Every source of the programs was compiled hardened and with its paths made relative: each entry
// of the build's compile_commands.json for a file outside tests/, bench/ and fuzz/.
TEST(Install, EveryProgramSourceIsCompiledHardened) {
    if (!FWPACK_HARDENED) GTEST_SKIP() << "this build is not hardened (sanitizers, or no optimizer)";
    std::vector<std::pair<std::string, std::string>> sources;  // file, command
    std::istringstream json(read_file(kBuildDir + "/compile_commands.json"));
    std::string line, command;
    // CMake writes one key per line, its value a JSON string in which \\ and \" are the only escapes.
    auto value = [](const std::string& l) {
        std::string v;
        for (size_t i = l.find(": \"") + 3; i < l.size() && l[i] != '"'; ++i) v += l[i] == '\\' ? l[++i] : l[i];
        return v;
    };
    while (std::getline(json, line)) {
        if (line.rfind("  \"command\": \"", 0) == 0) command = value(line);
        if (line.rfind("  \"file\": \"", 0) != 0) continue;
        const std::string file = fs::path(value(line)).lexically_relative(kSourceDir).string();
        const std::string top = file.substr(0, file.find('/'));
        if (top != "tests" && top != "bench" && top != "fuzz") sources.emplace_back(file, " " + command + " ");
    }
    std::vector<std::string> files;
    for (const auto& [file, cmd] : sources) {
        SCOPED_TRACE(file);
        files.push_back(file);
        EXPECT_NE(cmd.find(" -fstack-protector-strong "), std::string::npos) << cmd;
        // The last word about _FORTIFY_SOURCE sets it to 2, and the optimizer it needs is on.
        const size_t fortify = cmd.rfind("_FORTIFY_SOURCE");
        EXPECT_EQ(cmd.compare(fortify == std::string::npos ? 0 : fortify - 3, 21, " -D_FORTIFY_SOURCE=2 "), 0) << cmd;
        const size_t optimize = cmd.rfind(" -O");
        EXPECT_TRUE(optimize != std::string::npos && cmd.compare(optimize, 4, " -O0") != 0) << cmd;
        EXPECT_NE(cmd.find("-ffile-prefix-map=" + kSourceDir + "=."), std::string::npos) << cmd;
    }
    // Both mains and a source of each library are among them: the entries were read.
    for (const char* file : {"fwpack/voraImage_main.cpp", "blocksieve/blocksieve.cpp", "lib/base/text.cpp",
                             "lib/image/manifest.cpp", "fwpack/list.cpp", "blocksieve/blocksieve_list.cpp"})
        EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
}

// The Debian packages: fwpack-tools, the programs under /usr/bin, hardened and stripped, the pages,
// completions, copyright and changelog under /usr/share; libfwverify1, the shared library under
// its soname with the loader's trigger and a shlibs file; the package fields, and no lintian error
// or warning for either.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("dpkg-deb") || !have_program("cpack")) return;
        dir_ = new TempDir;
        const std::string cpack = fs::path(kCmake).parent_path() / "cpack";
        pack_ = new RunResult(run({fs::exists(cpack) ? cpack : "cpack", "-G", "DEB", "-B", dir_->path().string(),
                                   "--config", kBuildDir + "/CPackConfig.cmake"}));
        for (const auto& e : fs::directory_iterator(dir_->path())) {
            if (e.path().extension() != ".deb") continue;
            const std::string name = e.path().filename().string();
            std::string& deb = name.rfind("libfwverify1_", 0) == 0 ? lib_ : deb_;
            deb = e.path().string();
            run({"dpkg-deb", "-x", deb, *dir_ / (&deb == &lib_ ? "lib" : "root")});
        }
    }
    static void TearDownTestSuite() {
        delete pack_;
        delete dir_;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "dpkg-deb or cpack not found";
        ASSERT_FALSE(deb_.empty() || lib_.empty()) << pack_->out << pack_->err;
    }
    static std::string root() { return *dir_ / "root"; }
    static std::string lib_root() { return *dir_ / "lib"; }
    // A control file of the package, or "(none)".
    static std::string control_file(const std::string& deb, const std::string& name) {
        const RunResult r = sh("dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xO ./" + name + " 2>/dev/null");
        return r.status == 0 ? r.out : "(none)";
    }

    static inline TempDir* dir_ = nullptr;
    static inline RunResult* pack_ = nullptr;
    static inline std::string deb_, lib_;
};

TEST_F(DebianPackage, FilesAndFields) {
    EXPECT_EQ(fs::path(deb_).filename().string(), std::string("fwpack-tools_") + FWPACK_DEB_VERSION + "_amd64.deb");
    RunResult contents = run({"dpkg-deb", "-c", deb_});
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const char* path : {"./usr/bin/fwpack", "./usr/bin/blocksieve", "./usr/share/man/man1/fwpack.1.gz",
                             "./usr/share/man/man1/blocksieve.1.gz"}) {
        EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path << "\n" << contents.out;
    }
    EXPECT_EQ(contents.out.find("libfwverify.so"), std::string::npos) << contents.out;
    expect_data_files(root() + "/usr", true);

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

// libfwverify1: the library under its soname and nothing to build with (no libfwverify.so link, no
// header), its documents, the trigger instead of maintainer scripts, and a shlibs file.
TEST_F(DebianPackage, TheSharedLibraryHasAPackageOfItsOwn) {
    EXPECT_EQ(fs::path(lib_).filename().string(), std::string("libfwverify1_") + FWPACK_DEB_VERSION + "_amd64.deb");
    const RunResult contents = run({"dpkg-deb", "-c", lib_});
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::vector<std::string> files;
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(line.find(" ./") + 1);
        if (path.back() != '/') files.push_back(path);
    }
    EXPECT_EQ(files, (std::vector<std::string>{
                         "./usr/lib/libfwverify.so.1 -> libfwverify.so.1.0.0", "./usr/lib/libfwverify.so.1.0.0",
                         "./usr/share/doc/libfwverify1/changelog.Debian.gz", "./usr/share/doc/libfwverify1/copyright",
                         "./usr/share/lintian/overrides/libfwverify1"}))
        << contents.out;
    EXPECT_EQ(read_file(lib_root() + "/usr/share/doc/libfwverify1/copyright"),
              read_file(kSourceDir + "/packaging/deb/copyright"));
    EXPECT_EQ(gunzip(lib_root() + "/usr/share/doc/libfwverify1/changelog.Debian.gz"),
              read_file(kSourceDir + "/packaging/deb/changelog"));

    const RunResult fields = run({"dpkg-deb", "-f", lib_, "Package", "Version", "Section", "Depends", "Description"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: libfwverify1\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + FWPACK_DEB_VERSION + "\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Section: libs\n"), std::string::npos) << fields.out;
    // The Depends line names the C library (a sanitizer build names its runtimes before it).
    const std::size_t depends = fields.out.find("\nDepends: ");
    ASSERT_NE(depends, std::string::npos) << fields.out;
    EXPECT_NE(fields.out.substr(depends, fields.out.find('\n', depends + 1) - depends).find(" libc6 ("),
              std::string::npos)
        << fields.out;
    EXPECT_NE(fields.out.find("Description: streaming verifier of signed fwpack firmware images (shared library)\n"),
              std::string::npos)
        << fields.out;
    EXPECT_EQ(control_file(lib_, "triggers"), "activate-noawait ldconfig\n");
    EXPECT_EQ(control_file(lib_, "shlibs"),
              std::string("libfwverify 1 libfwverify1 (>= ") + FWPACK_DEB_VERSION + ")\n");
    EXPECT_EQ(control_file(lib_, "postinst"), "(none)");
    EXPECT_EQ(control_file(lib_, "postrm"), "(none)");
    if (have_program("readelf")) {
        const RunResult elf = run({"readelf", "-d", lib_root() + "/usr/lib/libfwverify.so.1.0.0"});
        EXPECT_NE(elf.out.find("Library soname: [libfwverify.so.1]"), std::string::npos) << elf.out;
    }
}

TEST_F(DebianPackage, ProgramsAreHardenedAndStripped) {
    if (!have_program("readelf")) GTEST_SKIP() << "readelf not found";
    if (!FWPACK_HARDENED) GTEST_SKIP() << "this build is not hardened (sanitizers, or no optimizer)";
    for (const std::string& path :
         {root() + "/usr/bin/fwpack", root() + "/usr/bin/blocksieve", lib_root() + "/usr/lib/libfwverify.so.1.0.0"}) {
        SCOPED_TRACE(path);
        const bool library = path.find("/lib/") != std::string::npos;
        RunResult elf =
            run({"readelf", "-W", "--file-header", "--sections", "--segments", "--dynamic", "--dyn-syms", path});
        ASSERT_EQ(elf.status, 0) << elf.err;
        EXPECT_NE(elf.out.find(library ? "DYN (Shared object file)" : "DYN (Position-Independent Executable file)"),
                  std::string::npos);
        EXPECT_NE(elf.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_NE(elf.out.find("BIND_NOW"), std::string::npos);
        EXPECT_NE(elf.out.find("__stack_chk_fail"), std::string::npos);
        // A fortified C library call made it into the program (each source's flags are checked above).
        if (!library) {
            EXPECT_NE(elf.out.find("_chk@"), std::string::npos);
        }
        EXPECT_EQ(elf.out.find(".symtab"), std::string::npos);
        EXPECT_EQ(elf.out.find(" .comment "), std::string::npos);
        EXPECT_EQ(elf.out.find(" .note "), std::string::npos);
    }
}

TEST_F(DebianPackage, LintianReportsNoErrorOrWarning) {
    if (!have_program("lintian")) GTEST_SKIP() << "lintian not found (scripts/test.sh installs it)";
    for (const std::string& deb : {deb_, lib_}) {
        SCOPED_TRACE(deb);
        RunResult lintian = run({"lintian", "--info", deb});
        std::istringstream lines(lintian.out);
        std::string line, faults;
        while (std::getline(lines, line))
            if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) faults += line + "\n";
        EXPECT_EQ(faults, "") << lintian.out << lintian.err;
        EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    }
}

}  // namespace
