// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The output module: what stands under the final name before a commit, after it and after a
// failure; what each kind of existing entry becomes; and the clean-up on signals and when memory
// runs out, tried in child processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary files in a directory, by path.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(dir))
        if (name.rfind(".fwtmp-", 0) == 0) found.push_back((dir / name).string());
    return found;
}

bool write_and_commit(OutputFile& out, const std::string& bytes) {
    return out.write(bytes.data(), bytes.size()) && out.commit();
}

// A new name gets an unnamed file, linked to the name when complete; a replaced entry gets a named
// temporary file, renamed over it. Either way the final name shows the old state or the whole new
// file, and an abandoned output leaves nothing.
TEST(OutputFile, NothingUnderTheFinalNameUntilTheCommit) {
    TempDir dir;
    OutputDir d;
    ASSERT_TRUE(d.open(dir.path().string()));
    {
        OutputFile out;
        ASSERT_TRUE(out.create(d, "a.bin"));
        EXPECT_FALSE(out.replaces());
        ASSERT_TRUE(out.write("new", 3));
        EXPECT_TRUE(names_in(dir.path()).empty());  // unnamed until the commit
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(out.path(), dir.path().string() + "/a.bin");
    }
    EXPECT_EQ(read_file(dir / "a.bin"), "new");
    {
        OutputFile out;
        ASSERT_TRUE(out.create(d, "a.bin"));
        EXPECT_TRUE(out.replaces());
        ASSERT_TRUE(out.write("newer", 5));
        ASSERT_EQ(names_in(dir.path()).size(), 2u);
        EXPECT_EQ(names_in(dir.path())[0].rfind(".fwtmp-", 0), 0u);
        EXPECT_EQ(read_file(dir / "a.bin"), "new");
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(read_file(dir / "a.bin"), "newer");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.bin"});

    // Abandoned (destroyed without a commit, or discarded): the old file stays, nothing else.
    {
        OutputFile replacing, fresh;
        ASSERT_TRUE(replacing.create(d, "a.bin"));
        ASSERT_TRUE(replacing.write("replacement", 11));
        ASSERT_TRUE(fresh.create(d, "b.bin"));
        ASSERT_TRUE(fresh.write("b", 1));
    }
    OutputFile discarded;
    ASSERT_TRUE(discarded.create(d, "a.bin"));
    discarded.discard();
    EXPECT_FALSE(discarded.commit());
    EXPECT_EQ(read_file(dir / "a.bin"), "newer");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.bin"});
}

// An entry that appears at a new name while the file is written (another tool, a concurrent run)
// is replaced at the commit like any other, never written through.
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
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"late.bin", "victim"}));
    }
}

// The permissions of every output from its first moment: never wider than the final file's.
TEST(OutputFile, ModeFromTheFirstMoment) {
    struct Case {
        const char* name;
        mode_t umask;
        int existing;  // the replaced file's mode, or -1 for a new name
        OutputMode mode;
        mode_t final;
    };
    const Case cases[] = {
        {"new, ordinary", 027, -1, OutputMode::ordinary, 0640},
        {"replacing a file of its owner", 022, 0600, OutputMode::ordinary, 0600},
        {"replacing a file the umask would narrow", 027, 0664, OutputMode::ordinary, 0664},
        {"replacing a set-group-id file", 022, 02755, OutputMode::ordinary, 02755},
        {"new, a private key", 0, -1, OutputMode::owner_only_new, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "out";
        if (c.existing >= 0) {
            write_file(path, "old");
            ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        const mode_t old = umask(c.umask);
        OutputFile out;
        const bool created = out.create(path, LinkPolicy::follow, c.mode);
        umask(old);
        ASSERT_TRUE(created);
        struct stat st;
        ASSERT_EQ(fstat(out.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.final);
        ASSERT_TRUE(write_and_commit(out, "new"));
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.final);
        EXPECT_EQ(read_file(path), "new");
    }
}

// A private key is only ever a new name: an entry there (a dangling link too) refuses the create,
// and one that appears before the commit refuses the commit; either way it stays as it was.
TEST(OutputFile, AnOwnerOnlyNewFileReplacesNothing) {
    TempDir dir;
    write_file(dir / "file", "someone's");
    fs::create_symlink("nowhere", dir / "dangling");
    for (const char* name : {"file", "dangling"}) {
        SCOPED_TRACE(name);
        OutputFile out;
        errno = 0;
        EXPECT_FALSE(out.create(dir / name, LinkPolicy::follow, OutputMode::owner_only_new));
        EXPECT_EQ(errno, EEXIST);
    }
    OutputFile late;
    ASSERT_TRUE(late.create(dir / "late", LinkPolicy::follow, OutputMode::owner_only_new));
    ASSERT_TRUE(late.write("key", 3));
    write_file(dir / "late", "appeared");
    errno = 0;
    EXPECT_FALSE(late.commit());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir / "late"), "appeared");
    EXPECT_EQ(read_file(dir / "file"), "someone's");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "file", "late"}));
}

// Whatever has the final name is replaced, never written through; a directory is refused before
// anything is created.
TEST(OutputFile, ExistingEntriesAreReplacedNotWrittenThrough) {
    TempDir dir;
    write_file(dir / "victim", "victim");
    OutputDir d;
    fs::create_directory(dir / "out");
    ASSERT_TRUE(d.open(dir / "out"));
    fs::create_symlink("../victim", dir / "out/link");
    ASSERT_EQ(link((dir / "victim").c_str(), (dir / "out/hard").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "out/fifo").c_str(), 0644), 0);
    for (const char* name : {"link", "hard", "fifo"}) {
        SCOPED_TRACE(name);
        OutputFile out;
        ASSERT_TRUE(out.create(d, name));
        EXPECT_TRUE(out.replaces());
        ASSERT_TRUE(write_and_commit(out, name));
        struct stat st;
        ASSERT_EQ(lstat((dir / "out/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(dir / "out/" + name), name);
    }
    EXPECT_EQ(read_file(dir / "victim"), "victim");

    fs::create_directory(dir / "out/sub");
    OutputFile onDir;
    errno = 0;
    EXPECT_FALSE(onDir.create(d, "sub"));
    EXPECT_EQ(errno, EISDIR);
    for (const char* bad : {"", "a/b", ".", ".."}) {
        SCOPED_TRACE(bad);
        OutputFile out;
        EXPECT_FALSE(out.create(d, bad));
    }
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"fifo", "hard", "link", "sub"}));
}

// A name the user gave that is a symbolic link: the file it points to is replaced, the link stays.
// A dangling link has nothing behind it and is replaced itself.
TEST(OutputFile, FollowedLinks) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real/target", "old");
    fs::create_symlink("real/target", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    OutputFile out;
    ASSERT_TRUE(out.create(dir / "link", LinkPolicy::follow));
    ASSERT_TRUE(write_and_commit(out, "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real/target"), "new");
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"target"});
    OutputFile d;
    ASSERT_TRUE(d.create(dir / "dangling", LinkPolicy::follow));
    ASSERT_TRUE(write_and_commit(d, "x"));
    EXPECT_FALSE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_file(dir / "dangling"), "x");

    for (const std::string& bad : {std::string(""), dir / "real/", dir / "missing/x"}) {
        SCOPED_TRACE(bad);
        OutputFile o;
        EXPECT_FALSE(o.create(bad, LinkPolicy::follow));
    }
}

// Any name the file system allows works: the temporary name is short, whatever the final one.
TEST(OutputFile, LongestNamesWork) {
    TempDir dir;
    const std::string name(255, 'n');
    OutputFile out;
    ASSERT_TRUE(out.create(dir / name, LinkPolicy::follow));
    ASSERT_TRUE(write_and_commit(out, "long"));
    EXPECT_EQ(read_file(dir / name), "long");
    OutputFile tooLong;
    EXPECT_FALSE(tooLong.create(dir / (name + "n"), LinkPolicy::follow));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Names resolve in the directory opened at the start: swapping it for a link to elsewhere while the
// tool runs does not move the output.
TEST(OutputFile, TheDirectoryIsResolvedOnce) {
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    OutputDir d;
    ASSERT_TRUE(d.open(dir / "out"));
    fs::rename(dir / "out", dir / "moved");
    fs::create_directory_symlink("elsewhere", dir / "out");
    OutputFile out;
    ASSERT_TRUE(out.create(d, "item"));
    ASSERT_TRUE(write_and_commit(out, "data"));
    EXPECT_EQ(read_file(dir / "moved/item"), "data");
    EXPECT_TRUE(names_in(dir / "elsewhere").empty());
}

// A batch puts its outputs in place in the order they were added, once the data of all is flushed
// (one syncfs for this many); an output that fails is discarded and, when asked, stops the ones
// after it.
TEST(OutputBatch, OutputsInOrderAndAFailureStopsTheRestWhenAsked) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopping at a failure" : "going on");
        TempDir dir;
        OutputDir d;
        ASSERT_TRUE(d.open(dir.path().string()));
        write_file(dir / "old.3", "old");
        std::deque<OutputFile> outs;
        OutputBatch batch;
        for (int i = 0; i < 20; ++i) {
            OutputFile& out = outs.emplace_back();
            ASSERT_TRUE(out.create(d, "out." + std::to_string(i)));
            ASSERT_TRUE(out.write("new", 3));
            batch.add(out);
        }
        EXPECT_TRUE(names_in(dir.path()) == std::vector<std::string>{"old.3"});
        // A directory takes the name of the fifth output before the commit.
        fs::create_directory(dir / "out.4");
        const std::vector<int> errors = batch.commit(stop);
        ASSERT_EQ(errors.size(), 20u);
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            const std::string name = dir / ("out." + std::to_string(i));
            if (i < 4 || (!stop && i > 4)) {
                EXPECT_EQ(errors[i], 0);
                EXPECT_EQ(read_file(name), "new");
            } else if (i == 4) {
                EXPECT_NE(errors[i], 0);
                EXPECT_TRUE(fs::is_directory(name));
            } else {
                EXPECT_EQ(errors[i], ECANCELED);
                EXPECT_FALSE(file_exists(name));
            }
        }
        EXPECT_TRUE(batch.sync_directories());
        EXPECT_EQ(names_in(dir.path()).size(), stop ? 6u : 21u);  // no temporary file either way
    }
}

// Outputs parked while they wait hold no descriptor, and are put in place like any others: one
// parked mid-way is opened again to be written on; a failure is that output's alone.
TEST(OutputBatch, ParkedOutputsHoldNoDescriptor) {
    TempDir dir;
    OutputDir d;
    ASSERT_TRUE(d.open(dir.path().string()));
    const auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    const auto before = open_fds();
    std::deque<OutputFile> outs;
    OutputBatch batch;
    for (int i = 0; i < 30; ++i) {
        OutputFile& out = outs.emplace_back();
        ASSERT_TRUE(out.create(d, "out." + std::to_string(i)));
        ASSERT_TRUE(out.write(&i, sizeof i));
        if (i == 7) {
            ASSERT_TRUE(out.park());
            ASSERT_TRUE(out.unpark());
            ASSERT_TRUE(out.write_at("+more", 5, sizeof i));
        }
        ASSERT_TRUE(out.park());
        EXPECT_TRUE(out.parked());
        if (i == 13) fs::create_directory(dir / "out.13");  // in the way: it fails
        batch.add(out);
    }
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(temporaries_in(dir.path()).size(), 30u);  // named while they wait
    const std::vector<int> results = batch.commit();
    ASSERT_EQ(results.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        if (i == 13) {
            EXPECT_NE(results[i], 0);
            continue;
        }
        EXPECT_EQ(results[i], 0);
        std::string want(reinterpret_cast<const char*>(&i), sizeof i);
        if (i == 7) want += "+more";
        EXPECT_EQ(read_file(dir / ("out." + std::to_string(i))), want);
    }
    EXPECT_TRUE(batch.sync_directories());
    outs.clear();
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// A parked output whose temporary name was given to another file meanwhile is not written through.
TEST(OutputFile, AParkedOutputIsOpenedAgainOnlyAsItsOwnFile) {
    TempDir dir;
    OutputDir d;
    ASSERT_TRUE(d.open(dir.path().string()));
    OutputFile out;
    ASSERT_TRUE(out.create(d, "out"));
    ASSERT_TRUE(out.write("abc", 3));
    ASSERT_TRUE(out.park());
    const std::vector<std::string> temps = temporaries_in(dir.path());
    ASSERT_EQ(temps.size(), 1u);
    write_file(dir / "other", "someone else's");
    fs::rename(dir / "other", temps[0]);
    EXPECT_FALSE(out.unpark());
    EXPECT_EQ(errno, ESTALE);
    EXPECT_FALSE(out.commit());
    EXPECT_FALSE(file_exists(dir / "out"));
}

// A committed output is taken back only while its name is still its own file.
TEST(OutputFile, WithdrawRemovesOnlyItsOwnFile) {
    TempDir dir;
    OutputFile out;
    EXPECT_FALSE(out.withdraw());  // nothing committed
    ASSERT_TRUE(out.create(dir / "key", LinkPolicy::follow));
    ASSERT_TRUE(write_and_commit(out, "mine"));
    write_file(dir / "other", "someone else's");
    fs::rename(dir / "other", dir / "key");
    errno = 0;
    EXPECT_FALSE(out.withdraw());
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(read_file(dir / "key"), "someone else's");

    OutputFile again;
    ASSERT_TRUE(again.create(dir / "key", LinkPolicy::follow));
    ASSERT_TRUE(write_and_commit(again, "mine"));
    EXPECT_TRUE(again.withdraw());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// In a child: creates an output that replaces the file "final" (so a named temporary file is in
// play: a new name's unnamed file cannot outlive the process at all), writes to it and then runs
// `action`; returns the wait status. The old "final" must survive whatever the child does.
template <class Action>
int in_child(const std::string& dir, Action action) {
    write_file(dir + "/final", "old");
    const pid_t pid = fork();
    if (pid == 0) {
        output_cleanup_install(7);
        OutputDir d;
        OutputFile out;
        if (!d.open(dir) || !out.create(d, "final") || !out.write("partial", 7)) _exit(99);
        action();
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(OutputFile, TerminatingSignalsRemoveTheTemporaryFile) {
    const int signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,  SIGALRM, SIGTERM,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGRTMIN, SIGRTMAX};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const int status = in_child(dir.path().string(), [sig] { raise(sig); });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
        EXPECT_EQ(read_file(dir / "final"), "old");
    }
    // An ignored signal stays ignored: the output goes on.
    TempDir dir;
    const int status = in_child(dir.path().string(), [] {
        signal(SIGHUP, SIG_IGN);
        output_cleanup_install(7);
        raise(SIGHUP);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 98) << status;
}

// Where the allocation below goes, so that it cannot be left out.
[[maybe_unused]] void* volatile g_sink = nullptr;

TEST(OutputFile, RunningOutOfMemoryRemovesTheTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reports a failed allocation itself";
#else
    TempDir dir;
    const int status = in_child(dir.path().string(), [] {
        volatile size_t huge = size_t{1} << 62;
        g_sink = ::operator new(huge);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
#endif
}

TEST(OutputFile, ExitWithoutACommitRemovesTheTemporaryFile) {
    TempDir dir;
    const int status = in_child(dir.path().string(), [] { std::exit(5); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
}

// SIGKILL cannot be caught: it leaves a replacing output's named temporary file (the old file
// stays whole), and nothing at all of a new name's unnamed file.
TEST(OutputFile, WhatSigkillLeaves) {
    TempDir dir;
    int status = in_child(dir.path().string(), [] { raise(SIGKILL); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".fwtmp-", 0), 0u);
    EXPECT_EQ(read_file(dir / "final"), "old");

    TempDir fresh;
    const pid_t pid = fork();
    if (pid == 0) {
        OutputDir d;
        OutputFile out;
        if (!d.open(fresh.path().string()) || !out.create(d, "new") || !out.write("partial", 7)) _exit(99);
        raise(SIGKILL);
        _exit(98);
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(names_in(fresh.path()).empty());
}

}  // namespace
