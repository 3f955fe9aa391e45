// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// What a newcomer meets: the README's tour run exactly as printed in a fresh copy of the repository,
// twice, with the outputs the README shows; and a build of just the programs, without GoogleTest.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace testutil;

namespace {

// One "$ " line of an indented code block of the README, and the lines printed under it.
struct TourStep {
    int line = 0;  // in README.md
    std::string command;
    std::string output;
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The steps in README order. A step's output runs to the next "$ " line or the end of its code
// block; blank lines inside a block belong to the output, blank lines ending it do not.
std::vector<TourStep> tour_steps(const std::string& readme) {
    std::vector<TourStep> steps;
    std::istringstream in(readme);
    std::string line, blanks;
    bool inStep = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (blank(line)) {
            blanks += "\n";
            continue;
        }
        if (line.rfind("    ", 0) != 0) {
            inStep = false;
        } else if (line.rfind("    $ ", 0) == 0) {
            steps.push_back({n, line.substr(6), ""});
            inStep = true;
        } else if (inStep) {
            steps.back().output += blanks + line.substr(4) + "\n";
        }
        blanks.clear();
    }
    return steps;
}

// A copy of the repository's tracked files, as a fresh clone has them, under git with everything
// staged, so that `git status` afterwards names what the tour changed or left unignored.
bool copy_tracked_files(const std::string& to, std::string* why) {
    RunResult files = run({"git", "-C", kSourceDir, "ls-files", "-z"});
    if (files.status != 0) {
        *why = "the source tree is not a git checkout: " + files.err;
        return false;
    }
    std::istringstream names(files.out);
    std::string name;
    while (std::getline(names, name, '\0')) {
        const fs::path from = fs::path(kSourceDir) / name;
        if (!fs::exists(fs::symlink_status(from))) continue;  // deleted in the work tree
        fs::create_directories((fs::path(to) / name).parent_path());
        fs::copy(from, fs::path(to) / name, fs::copy_options::copy_symlinks);
    }
    RunResult git = sh("git init -q && git add -A", to);
    *why = git.err;
    return git.status == 0;
}

TEST(Newcomer, TourRunsAsPrintedAndAgain) {
    const std::vector<TourStep> steps = tour_steps(read_file(kSourceDir + "/README.md"));
    ASSERT_GE(steps.size(), 5u) << "no tour found in README.md";
    if (!have_program("git")) GTEST_SKIP() << "git not found";
    TempDir dir;
    const std::string clone = dir / "clone";
    std::string why;
    ASSERT_TRUE(copy_tracked_files(clone, &why)) << why;
    // The programs where the set-up command builds them.
    fs::create_directories(clone + "/build");
    fs::copy_file(kFwpack, clone + "/build/fwpack");
    fs::copy_file(kBlocksieve, clone + "/build/blocksieve");

    for (int pass = 1; pass <= 2; ++pass) {
        for (const TourStep& step : steps) {
            SCOPED_TRACE("README.md line " + std::to_string(step.line) + ", pass " + std::to_string(pass) + ": " +
                         step.command);
            const std::string program = step.command.substr(0, step.command.find(' '));
            // The tour runs the programs it builds; only a tool of the system's may be missing.
            ASSERT_TRUE(program != "fwpack" && program != "blocksieve") << "the tour must run ./build/" << program;
            if (sh("command -v '" + program + "' >/dev/null", clone).status != 0)
                GTEST_SKIP() << "README.md line " << step.line << " needs " << program
                             << ", which is not installed; the steps above it passed";
            // Both channels, as a terminal shows them; messages in English.
            RunResult r = run({"bash", "-c", "export LC_ALL=C; exec 2>&1\n" + step.command}, clone);
            EXPECT_EQ(r.out, step.output);
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    // Nothing tracked changed, and everything the tour made is ignored.
    RunResult status = sh("git diff --name-status && git ls-files --others --exclude-standard", clone);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");
}

// A configuration of just the programs finds neither GoogleTest nor the benchmark libraries.
TEST(Newcomer, ProgramsConfigureWithoutTestDependencies) {
    TempDir dir;
    RunResult cmake = run({CMAKE_COMMAND_PATH, "-S", kSourceDir, "-B", dir / "build", "-DFWPACK_BUILD_TESTS=OFF",
                           "-DFWPACK_BUILD_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                           "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"});
    EXPECT_EQ(cmake.status, 0) << cmake.out << cmake.err;
}

}  // namespace
