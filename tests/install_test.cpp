// Installation: `cmake --install` of the build tree these tests run in, into a scratch prefix, and
// the installed programs and manual pages; and the Debian package that CPack builds from it.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

using namespace testutil;

namespace {

const std::string kBuildDir = BUILD_DIR;
const std::string kCmake = CMAKE_COMMAND_PATH;

TEST(Install, ProgramsAndManualPagesIntoAPrefix) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    RunResult install = run({kCmake, "--install", kBuildDir, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    for (const char* page : {"fwpack.1", "blocksieve.1"}) {
        SCOPED_TRACE(page);
        const std::string installed = prefix + "/share/man/man1/" + page;
        ASSERT_TRUE(file_exists(installed));
        EXPECT_EQ(read_file(installed), read_file(kSourceDir + "/docs/man/" + page));
    }
    // Nothing but the two programs goes to bin/.
    std::vector<std::string> programs;
    for (const auto& e : fs::directory_iterator(prefix + "/bin")) programs.push_back(e.path().filename().string());
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"blocksieve", "fwpack"}));

    RunResult version = run({prefix + "/bin/fwpack", "--version"});
    EXPECT_EQ(version.out, std::string("fwpack ") + FWPACK_VERSION + "\n");
    EXPECT_EQ(version.status, 0);
    RunResult help = run({prefix + "/bin/blocksieve", "--help"});
    EXPECT_EQ(help.out.rfind("usage: blocksieve [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]]\n", 0), 0u) << help.out;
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

// The Debian package: the two programs under /usr/bin, the two pages under /usr/share/man/man1, and
// the package fields.
TEST(Install, DebianPackage) {
    if (!have_program("dpkg-deb") || !have_program("cpack")) GTEST_SKIP() << "dpkg-deb or cpack not found";
    TempDir dir;
    const std::string cpack = fs::path(kCmake).parent_path() / "cpack";
    RunResult pkg = run({fs::exists(cpack) ? cpack : "cpack", "-G", "DEB", "-B", dir.path().string(), "--config",
                         kBuildDir + "/CPackConfig.cmake"});
    ASSERT_EQ(pkg.status, 0) << pkg.out << pkg.err;
    std::string deb;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << pkg.out;
    EXPECT_EQ(fs::path(deb).filename().string().rfind(std::string("fwpack-tools_") + FWPACK_VERSION + "_", 0), 0u);

    RunResult contents = run({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const char* path : {"./usr/bin/fwpack", "./usr/bin/blocksieve", "./usr/share/man/man1/fwpack.1",
                             "./usr/share/man/man1/blocksieve.1"}) {
        EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path << "\n" << contents.out;
    }
    RunResult fields = run({"dpkg-deb", "-f", deb, "Package", "Version", "Section", "Maintainer", "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: fwpack-tools\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + FWPACK_VERSION + "\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Section: utils\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Maintainer: fwpack tools team <fwpack-tools@example.invalid>\n"), std::string::npos);
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libstdc++6"), std::string::npos) << fields.out;

    // Unpacked (as dpkg would lay it out), the programs run.
    RunResult extract = run({"dpkg-deb", "-x", deb, dir / "root"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    RunResult version = run({dir / "root/usr/bin/fwpack", "--version"});
    EXPECT_EQ(version.out, std::string("fwpack ") + FWPACK_VERSION + "\n");
}

}  // namespace
