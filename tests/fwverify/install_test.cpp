// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The library as a device's developer gets it: installed into a scratch prefix with the programs,
// found through pkg-config and through CMake, and the example A/B updater built against it as
// C99 with every warning an error, switching its slot only for an accepted image.
#include <gtest/gtest.h>

#include <string>

#include "signed_image.h"

using namespace fwvtest;
using testutil::read_file;
using testutil::RunResult;
using testutil::sh;
using testutil::write_file;

namespace {

const std::string kBuildDir = BUILD_DIR;
const std::string kCmake = CMAKE_COMMAND_PATH;

std::string q(const std::string& s) {
    std::string quoted(1, '\'');
    quoted += s;
    quoted += '\'';
    return quoted;
}

class FwverifyInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        install_ = new RunResult(testutil::run({kCmake, "--install", kBuildDir, "--prefix", prefix()}));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete dir_;
    }
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }
    static std::string prefix() { return *dir_ / "prefix"; }
    // Programs built against the library with a plain compiler cannot take the sanitizer build's.
    static bool instrumented() {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }
    static std::string pkg_config(const std::string& args) {
        const RunResult r = sh("PKG_CONFIG_PATH=" + q(prefix() + "/share/pkgconfig") + " pkg-config " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // Runs the updater built at `program` over `image` into the slot directory.
    static RunResult update(const std::string& program, const std::string& image, const std::string& sig,
                            const std::string& slots) {
        return sh(q(program) + " " + q(key(algorithms().front()).publicPem) + " " + q(sig) + " ROOTFS system " +
                  q(slots) + " < " + q(image));
    }

    static inline TempDir* dir_ = nullptr;
    static inline RunResult* install_ = nullptr;
};

TEST_F(FwverifyInstall, HeaderLibrariesAndPackageFiles) {
    for (const char* file :
         {"include/fwverify/fwverify.h", "lib/libfwverify.a", "lib/libfwverify.so.1", "share/pkgconfig/fwverify.pc",
          "lib/cmake/fwverify/fwverifyConfig.cmake", "bin/fwverify", "share/man/man1/fwverify.1.gz"}) {
        EXPECT_TRUE(testutil::file_exists(prefix() + "/" + file)) << file;
    }
    EXPECT_EQ(read_file(prefix() + "/include/fwverify/fwverify.h"),
              read_file(testutil::kSourceDir + "/lib/fwverify/fwverify.h"));
    EXPECT_EQ(pkg_config("--modversion fwverify"), FWPACK_VERSION_TEXT);
    // The library needs nothing of the C++ runtime: a C program links it with the C compiler.
    const RunResult nm = sh("nm -u " + q(prefix() + "/lib/libfwverify.a") +
                            " | grep -c '__cxa\\|__gxx\\|_ZSt\\|_Znw\\|_Zna\\|_Zdl\\|_Zda' || true");
    EXPECT_EQ(nm.out, "0\n") << "the library calls into the C++ runtime";
}

TEST_F(FwverifyInstall, ExampleUpdaterThroughPkgConfigSwitchesOnlyOnAcceptance) {
    if (instrumented()) GTEST_SKIP() << "the sanitizer build's library is instrumented";
    const std::string program = *dir_ / "ab_updater";
    const RunResult cc = sh("cc -std=c99 -Wall -Wextra -Wpedantic -Werror " +
                            q(testutil::kSourceDir + "/examples/updater/ab_updater.c") + " -o " + q(program) + " " +
                            pkg_config("--cflags --libs fwverify") + " -Wl,-rpath," + q(prefix() + "/lib"));
    ASSERT_EQ(cc.status, 0) << cc.err;

    Example ex;
    const KeyPair& k = key(algorithms().front());
    const std::string sig = ex.dir / "ex.img.sig";
    write_file(sig, signature_file(ex.manifest, {signature_line(ex.manifest, k)}));
    const std::string slots = ex.dir / "slots";
    testutil::fs::create_directory(slots);
    write_file(slots + "/slot-a", "the running system");
    testutil::fs::create_symlink("slot-a", slots + "/current");

    RunResult r = update(program, ex.path, sig, slots);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::fs::read_symlink(slots + "/current"), "slot-b");
    EXPECT_EQ(read_file(slots + "/current"), read_file(testutil::kSourceDir + "/examples/payloads/rootfs.bin"));

    // A damaged image is written into the inactive slot, slot-a, and never switched to.
    std::string damaged = ex.image;
    damaged[damaged.size() - 1] ^= 1;
    write_file(ex.dir / "bad.img", damaged);
    r = update(program, ex.dir / "bad.img", sig, slots);
    EXPECT_EQ(r.status, 27) << r.err;
    EXPECT_NE(r.err.find("update refused (27)"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::fs::read_symlink(slots + "/current"), "slot-b");
    // One refused before any byte: another key.
    r = testutil::sh(q(program) + " " + q(key(algorithms().front(), "b").publicPem) + " " + q(sig) + " ROOTFS system " +
                     q(slots) + " < /dev/null");
    EXPECT_EQ(r.status, 26) << r.err;
}

TEST_F(FwverifyInstall, CMakePackageGivesTheTargets) {
    if (instrumented()) GTEST_SKIP() << "the sanitizer build's library is instrumented";
    const std::string project = *dir_ / "project";
    testutil::fs::create_directory(project);
    write_file(project + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(updater C)\nfind_package(fwverify REQUIRED)\n"
               "add_executable(ab_updater " +
                   testutil::kSourceDir +
                   "/examples/updater/ab_updater.c)\n"
                   "target_link_libraries(ab_updater PRIVATE fwverify::fwverify_static)\n");
    const RunResult configure =
        testutil::run({kCmake, "-S", project, "-B", project + "/build", "-DCMAKE_PREFIX_PATH=" + prefix()});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const RunResult build = testutil::run({kCmake, "--build", project + "/build"});
    EXPECT_EQ(build.status, 0) << build.out << build.err;
}

}  // namespace
