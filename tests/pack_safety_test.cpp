// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// fwpack -r and what it writes: a target that is one of its own inputs, or not a regular file, or
// cannot be made; a source that gives more than its status says; target names up to the longest a
// directory allows; and a pack cut short by every catchable terminating signal, by a closed
// standard output and by running out of memory. Whatever happens, the run fails with a message and
// a non-zero status, every input and the previous target stay byte for byte as they were, and no
// temporary file (nor anything else) is left anywhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kPrevious = "the previous image, which a failed run must keep";

std::string sha1_line(const std::string& path, const std::string& record) {
    return "gen sum for file " + path + " is [" + record + "]\n";
}

// What a directory tree holds: each entry's kind and contents (a link's target), links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            m[name] = "link to " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            m[name] = "file " + read_file(e.path().string());
        } else {
            m[name] = e.is_directory() ? "directory" : "other";
        }
    }
    return m;
}

bool has_temporary_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".fwtmp-", 0) == 0) return true;
    return false;
}

// A scratch directory: sources in src/, image.cfg, and a previous image in out/.
struct Scene {
    Scene() {
        fs::create_directories(dir.path() / "src");
        fs::create_directories(dir.path() / "out");
        write_file(dir / "src/a.bin", random_bytes(3000, 1));
        write_file(dir / "src/b.bin", "settings=1\n");
        write_file(dir / "out/image.img", kPrevious);
        config("");
    }
    void config(const std::string& extra) {
        write_file(dir / "image.cfg", "[LIST_NORMAL]\n" + cfg_line("a.bin", "KERNEL", "boot") + extra +
                                          "[LIST_VERIFY]\n" + cfg_line("b.bin", "CONFIG", "settings"));
    }
    RunResult pack(const std::string& target) {
        return sh("exec timeout 30 '" + kFwpack + "' -r image.cfg src/ '" + target + "'", dir.path().string());
    }
    TempDir dir;
};

TEST(PackSafety, FaultsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::string make;   // shell line run in the scene first
        std::string extra;  // more image.cfg lines
        std::string target;
        std::string err;  // expected in standard error
    };
    const std::string tooLong = "out/" + std::string(256, 'x');
    // clang-format off
    const std::vector<Case> cases = {
        {"the target is a source", "", "", "src/a.bin", "cannot create target file src/a.bin: the same file as source file src/a.bin\n"},
        {"a hard link to a source", "ln src/a.bin out/hard.img", "", "out/hard.img",
         "cannot create target file out/hard.img: the same file as source file src/a.bin\n"},
        {"a symbolic link to a source", "ln -s ../src/b.bin out/link.img", "", "out/link.img",
         "cannot create target file out/link.img: the same file as source file src/b.bin\n"},
        {"the configuration", "", "", "image.cfg", "cannot create target file image.cfg: the same file as configuration file image.cfg\n"},
        {"a link to the configuration", "ln -s ../image.cfg out/cfg.img", "", "out/cfg.img",
         "cannot create target file out/cfg.img: the same file as configuration file image.cfg\n"},
        {"a directory", "mkdir out/dir.img", "", "out/dir.img",
         "cannot create target file out/dir.img: Is a directory\nfailed to create target file! \n"},
        {"a named pipe", "mkfifo out/fifo.img", "", "out/fifo.img",
         "cannot create target file out/fifo.img: not a regular file\nfailed to create target file! \n"},
        {"a link to a device", "ln -s /dev/null out/null.img", "", "out/null.img",
         "cannot create target file out/null.img: not a regular file\nfailed to create target file! \n"},
        {"an empty name", "", "", "", "cannot create target file '': No such file or directory\nfailed to create target file! \n"},
        {"a missing directory", "", "", "out/none/x.img",
         "cannot create target file out/none/x.img: No such file or directory\nfailed to create target file! \n"},
        {"a name too long", "", "", tooLong, "cannot create target file " + tooLong + ": File name too long\nfailed to create target file! \n"},
        {"a source of size 0 that reads data", "ln -s /proc/cpuinfo src/cpuinfo", cfg_line("cpuinfo", "CPU", "info"),
         "out/image.img", "source file src/cpuinfo: changed size while it was packed\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.config(c.extra);
        if (!c.make.empty()) {
            ASSERT_EQ(sh(c.make, s.dir.path().string()).status, 0);
        }
        const auto before = snapshot(s.dir.path());
        RunResult r = s.pack(c.target);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Install image"), std::string::npos);
        EXPECT_TRUE(snapshot(s.dir.path()) == before) << "the scene changed";
        EXPECT_FALSE(has_temporary_file("/dev"));
    }
    // Refusals of the target come before any source is copied.
    Scene s;
    RunResult r = s.pack("");
    EXPECT_EQ(r.out.find("pack ["), std::string::npos) << r.out;
}

// The temporary name is short, so any name the directory allows can be the target.
TEST(PackSafety, TargetNamesUpToTheLongestWork) {
    for (size_t length : {248, 250, 255}) {
        SCOPED_TRACE(length);
        Scene s;
        const std::string name = "out/" + std::string(length - 4, 'n') + ".img";
        RunResult r = s.pack(name);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run({kFwpack, "-c", s.dir / name}).status, 0);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.dir / "out")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"image.img", name.substr(4)}));
    }
}

// ---------------------------------------------------------------------------------------------
// Runs cut short. The pack is started directly (not through a shell, which would start it with
// SIGINT and SIGQUIT ignored) with every signal at its default action, and held where the run is
// cut: stopped right after its first write to standard output, which it makes when the data of
// every item is in the temporary file and it waits for the digest of the large one.

// A scene whose pack runs for a while: a verified file of 1 GiB that is nearly all hole, quick to
// copy and slow to digest.
struct SlowScene : Scene {
    SlowScene() {
        const std::string big = dir / "src/big.bin";
        write_file(big, "data at the start");
        if (truncate(big.c_str(), 1ll << 30) != 0) ADD_FAILURE() << "truncate";
        write_file(dir / "image.cfg", "[LIST_NORMAL]\n" + cfg_line("a.bin", "KERNEL", "boot") + "[LIST_VERIFY]\n" +
                                          cfg_line("big.bin", "BIG", "big") + cfg_line("b.bin", "CONFIG", "settings"));
    }
};

const std::vector<std::string> kPackWords = {kFwpack, "-r", "image.cfg", "src/", "out/image.img"};

// The pack in `s`, standard output to the file or named pipe `out` (the writes to it are
// counted), held after its first write there.
struct HeldPack : HeldProgram {
    HeldPack(const Scene& s, const std::string& out, int outFd, int errFd, const std::function<void()>& setup = {})
        : HeldProgram(kPackWords, s.dir.path().string(), {"write", out, 1}, outFd, errFd, setup) {}
    int finish() {
        const int status = wait();
        EXPECT_FALSE(timedOut()) << "the pack did not end by itself";
        return status;
    }
};

// Waits for a child started with spawn(); one that has not ended after a minute is killed and
// fails the test.
int finish(pid_t pid) {
    bool timedOut = false;
    const int status = wait_for(pid, 60, &timedOut);
    EXPECT_FALSE(timedOut) << "the pack did not end by itself";
    return status;
}

int open_log(const fs::path& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

void expect_untouched(const Scene& s) {
    EXPECT_EQ(read_file(s.dir / "out/image.img"), kPrevious);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.dir / "out")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"image.img"});
}

void signals_end_the_pack_cleanly(const std::vector<int>& signals) {
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        SlowScene s;
        const int out = open_log(s.dir / "out.txt");
        HeldPack pack(s, s.dir / "out.txt", out, out);
        close(out);
        ASSERT_TRUE(pack.held()) << "the pack was not held (strace is needed: scripts/deps.sh --test installs it)";
        EXPECT_TRUE(has_temporary_file(s.dir / "out")) << "the pack has no temporary file where it is held";
        kill(pack.pid(), sig);
        pack.go_on();
        const int status = pack.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        expect_untouched(s);
    }
}

TEST(PackSafety, EveryTerminatingSignalRemovesTheTemporaryFile) {
    signals_end_the_pack_cleanly({SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,      SIGUSR1,
                                  SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,      SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGRTMIN,  SIGRTMIN + 5, SIGRTMAX});
}

// The sanitizers take these three for their own reports.
TEST(PackSafety, FaultSignalsRemoveTheTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer handles SIGSEGV, SIGBUS and SIGFPE itself";
#endif
    signals_end_the_pack_cleanly({SIGSEGV, SIGBUS, SIGFPE});
}

// The reader of standard output goes away after the first line (fwpack -r ... | head -1): the pack
// fails when it next writes, before the image is put in place, whether SIGPIPE ends it or is
// ignored (then the write's error is reported). The pack is held after its first write until the
// reader has gone.
TEST(PackSafety, AClosedStandardOutputFailsThePack) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
        SlowScene s;
        // A named pipe, so that strace can tell the writes to it from others.
        const std::string fifo = s.dir / "stdout.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(fcntl(reader, F_SETFL, O_RDONLY), 0);
        const int err = open_log(s.dir / "err.txt");
        HeldPack pack(s, fifo, writer, err, [ignored] {
            if (ignored) signal(SIGPIPE, SIG_IGN);
        });
        close(writer);
        close(err);
        ASSERT_TRUE(pack.held()) << "the pack was not held (strace is needed: scripts/deps.sh --test installs it)";
        std::string first;
        char ch;
        while (read(reader, &ch, 1) == 1 && ch != '\n') first += ch;
        close(reader);
        unlink(fifo.c_str());
        pack.go_on();
        const int status = pack.finish();
        EXPECT_EQ(first, "image_pack cfg: image.cfg");
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            EXPECT_NE(read_file(s.dir / "err.txt").find("cannot write the standard output: Broken pipe\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        }
        expect_untouched(s);
    }
}

void limit_file_size(long bytes) {
    struct rlimit r = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(RLIMIT_FSIZE, &r);
}

// A digest record made on a worker thread that cannot be written: the data before it fits under a
// file size limit, the record does not. The failure is reported in its place, after the lines
// before it, and the pack fails as a failed write of the main thread would.
TEST(PackSafety, ARecordAWorkerCannotWriteFailsThePack) {
    Scene s;
    const long limit = 4200 * 512;
    // The data ends 10 bytes short of the limit; the record starts 2 bytes later and crosses it.
    write_file(s.dir / "src/big.bin", random_bytes(static_cast<size_t>(limit - 10 - (64 + 2 * 128)), 7));
    write_file(s.dir / "image.cfg", "[LIST_NORMAL]\n[LIST_VERIFY]\n" + cfg_line("big.bin", "BIG", "big"));
    const int out = open_log(s.dir / "out.txt");
    const int err = open_log(s.dir / "err.txt");
    const pid_t pid = spawn(kPackWords, s.dir.path().string(), out, err, [=] { limit_file_size(limit); });
    close(out);
    close(err);
    const int status = finish(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(read_file(s.dir / "out.txt"),
              "image_pack cfg: image.cfg\npack [BIG         ,              big] from (src/big.bin)\n" +
                  sha1_line("src/big.bin", sha1sum_record_of_file(s.dir / "src/big.bin")));
    EXPECT_EQ(read_file(s.dir / "err.txt"),
              "cannot write target file out/image.img: File too large\n"
              "write verify data to image file fail! [File too large] \n");
    expect_untouched(s);
}

void limit_address_space(long bytes) {
    struct rlimit r = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(RLIMIT_AS, &r);
}

// A configuration of 100 000 lines under address-space limits from too small to enough: each run
// that fails says so and ends with a status (not an abort), leaving no temporary file.
TEST(PackSafety, RunningOutOfMemoryEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit tried here";
#endif
    Scene s;
    std::string config = "[LIST_NORMAL]\n";
    for (int i = 0; i < 100000; ++i) config += cfg_line("a.bin", "DATA", numbered("s", static_cast<uint64_t>(i)));
    write_file(s.dir / "image.cfg", config);
    int saidNotEnoughMemory = 0;
    bool packed = false;
    for (long mib = 16; mib <= 1024 && !packed; mib += 8) {
        SCOPED_TRACE(numbered("MiB: ", static_cast<uint64_t>(mib)));
        const int out = open_log(s.dir / "log.txt");
        const pid_t pid = spawn(kPackWords, s.dir.path().string(), out, out, [=] { limit_address_space(mib << 20); });
        close(out);
        const int status = finish(pid);
        const std::string log = read_file(s.dir / "log.txt");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            packed = true;
            EXPECT_EQ(run({kFwpack, "-c", s.dir / "out/image.img"}).status, 0);
            continue;
        }
        // Below some limit the program cannot even be loaded.
        if (log.find("error while loading shared libraries") != std::string::npos) continue;
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << ": " << log;
        EXPECT_EQ(WEXITSTATUS(status), 255) << log;
        // The handler's line, or the packer's own where its buffer for image.cfg cannot be had.
        EXPECT_TRUE(log.find("not enough memory") != std::string::npos ||
                    log.find("allocate memccpy failed  at voraImage  571") != std::string::npos)
            << log;
        // The handler's own line (not the parser's, which names itself).
        if (log.rfind("not enough memory\n", 0) == 0 || log.find("\nnot enough memory\n") != std::string::npos)
            ++saidNotEnoughMemory;
        expect_untouched(s);
    }
    EXPECT_TRUE(packed) << "no limit up to 1 GiB was enough";
    EXPECT_GT(saidNotEnoughMemory, 0) << "no limit ran out of memory inside the pack";
}

}  // namespace
