// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Faults around the tools, run as a user meets them: writes that fail part-way (a file size limit,
// a full file system), sources and configurations that cannot be copied or read, output
// directories that are missing or read-only, images cut short at every region boundary, hostile
// command lines; and the cases the fuzz targets found. Each must end with a clear message and a
// failed status, leave an existing target as it was, and leave no temporary file and no output
// that looks complete.
//
// Permission faults need an unprivileged user (root reads and writes through permission bits):
// they run the tools as nobody through setpriv, and are skipped where that is not possible. The
// full file system is a small tmpfs mount, skipped where mounting is not permitted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string command(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(' ');
        line.append(q(a));
    }
    return line;
}

// Runs argv under `prefix` (a ulimit, timeout or setpriv): "exec" keeps the status the tool's.
RunResult run_with(const std::string& prefix, const std::vector<std::string>& argv, const std::string& cwd = "") {
    return sh(prefix + " exec " + command(argv), cwd);
}

// A run that could hang is bounded: status 124 means it did not end by itself.
RunResult bounded(const std::vector<std::string>& argv, const std::string& cwd = "") {
    return sh("exec timeout 30 " + command(argv), cwd);
}

bool can_run_as_nobody() {
    return geteuid() == 0 && have_program("setpriv") &&
           sh("setpriv --reuid=65534 --regid=65534 --clear-groups true").status == 0;
}

RunResult as_nobody(const std::vector<std::string>& argv, const std::string& cwd = "") {
    return sh("exec setpriv --reuid=65534 --regid=65534 --clear-groups " + command(argv), cwd);
}

// The scratch directory made reachable for nobody (mkdtemp makes it 0700).
void open_to_all(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sources P and Q in the normal list and R in the verify list, in dir/src/, and their image.cfg.
struct Sources {
    explicit Sources(const TempDir& dir, size_t qSize = 1001) : src(dir / "src/"), cfg(dir / "image.cfg") {
        fs::create_directory(src);
        write_file(src + "p.bin", "kernel bytes");
        write_file(src + "q.bin", random_bytes(qSize, 11));
        write_file(src + "r.txt", "settings=1\n");
        write_file(cfg, "[LIST_NORMAL]\r\n" + cfg_line("p.bin", "KERNEL", "boot") +
                            cfg_line("q.bin", "ROOTFS", "system") + "\r\n[LIST_VERIFY]\r\n" +
                            cfg_line("r.txt", "CONFIG", "settings"));
    }
    std::string src, cfg;
};

// An ext4-looking raw image for blocksieve: `blocks` non-zero blocks, the magic in the first.
std::string raw_image(size_t blocks) {
    std::string img = random_bytes(blocks * 4096, 5);
    img[1080] = '\x53';
    img[1081] = '\xEF';
    return img;
}

const std::string kPrevious = "the previous image, which a failed run must keep";

// ---------------------------------------------------------------------------------------------
// The packer.

// A write that fails at any point of the image (header, table, data, digest record, seal) under
// a file size limit: every limit short of the whole image fails with a message and keeps the old
// target; the first limit that holds the image builds it.
TEST(Faults, PackWriteFailsAtEveryFileSizeLimit) {
    TempDir dir;
    Sources s(dir, 3000);
    const std::string target = dir / "out.img";
    bool built = false;
    for (int blocks = 0; blocks <= 16 && !built; ++blocks) {
        SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
        write_file(target, kPrevious);
        RunResult r = run_with("ulimit -f " + std::to_string(blocks) + ";", {kFwpack, "-r", s.cfg, s.src, target});
        if (r.status == 0) {
            built = true;
            EXPECT_EQ(run({kFwpack, "-c", target}).status, 0);
            continue;
        }
        EXPECT_TRUE(r.status == 255 || r.status == (619 & 0xFF)) << r.status;
        EXPECT_TRUE(r.err.find("cannot write") != std::string::npos ||
                    r.err.find("write to image file fail! [File too large] \n") != std::string::npos ||
                    r.err.find("write verify data to image file fail! [File too large] \n") != std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Install image"), std::string::npos);
        EXPECT_EQ(read_file(target), kPrevious);
        EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"image.cfg", "out.img", "src"}));
    }
    EXPECT_TRUE(built) << "no limit up to 8 KiB held an image of about 3.4 KB";
}

// A source that passes the existence check but cannot be copied.
struct SourceCase {
    const char* name;
    std::string make;  // shell line run in the source directory
    std::string file;  // the name image.cfg gives
    std::string err;   // expected in standard error
};

// Packs a configuration naming the case's source (as nobody, when asked): the pack fails with the
// message and leaves the previous target as it was.
void pack_bad_source(const SourceCase& c, bool asNobody) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    open_to_all(dir);
    Sources s(dir);
    chmod(s.src.c_str(), 0755);
    ASSERT_EQ(sh(c.make, s.src).status, 0);
    write_file(s.cfg, "[LIST_NORMAL]\n" + cfg_line("p.bin", "KERNEL", "boot") + cfg_line(c.file, "BAD", "source"));
    const std::string target = dir / "out.img";
    write_file(target, kPrevious);
    chmod(target.c_str(), 0666);
    chmod(dir.path().c_str(), 0777);
    const std::vector<std::string> argv = {kFwpack, "-r", s.cfg, s.src, target};
    RunResult r = asNobody ? as_nobody(argv) : bounded(argv);
    EXPECT_NE(r.status, 124) << "the pack did not end by itself";
    EXPECT_EQ(r.status, 255);
    std::string err = c.err;
    for (size_t at; (at = err.find("$SRC/")) != std::string::npos;) err.replace(at, 5, s.src);
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    EXPECT_EQ(read_file(target), kPrevious);
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"image.cfg", "out.img", "src"}));
}

// Sources that pass the existence check but cannot be copied. A source that vanishes between the
// check and the copy cannot be timed reliably from outside; it takes the path of a source that
// cannot be opened (the unreadable one below). A source that shrinks while it is copied is a
// sysfs file, whose size says 4096 while it reads a few bytes.
TEST(Faults, PackSourcesThatCannotBeCopied) {
    // clang-format off
    std::vector<SourceCase> cases = {
        {"named pipe", "mkfifo fifo", "fifo", "cannot read source file $SRC/fifo: not a regular file\n"},
        {"character device", "ln -s /dev/zero zero", "zero", "cannot read source file $SRC/zero: not a regular file\n"},
        {"symbolic link loop", "ln -s loop loop", "loop",
         "cannot read source file $SRC/loop: Too many levels of symbolic links\n"},
        {"dangling symbolic link", "ln -s nowhere dangling", "dangling", "image check file error! \n"},
    };
    // clang-format on
    if (access("/sys/kernel/uevent_seqnum", R_OK) == 0) {
        cases.push_back({"shrinks while copied", "ln -s /sys/kernel/uevent_seqnum sysfs", "sysfs",
                         "source file $SRC/sysfs: changed size while it was packed\n"});
    }
    for (const auto& c : cases) pack_bad_source(c, false);
}

TEST(Faults, PackSourceThatCannotBeRead) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "cannot run as nobody here: the unreadable source is not tried";
    pack_bad_source(
        {"unreadable", "echo secret > locked && chmod 600 locked", "locked",
         "cannot open source file $SRC/locked: Permission denied\nfailed to open source file : $SRC/locked \n"},
        true);
}

TEST(Faults, PackConfigurationThatCannotBeRead) {
    TempDir dir;
    Sources s(dir);
    const std::string target = dir / "out.img";
    ASSERT_EQ(sh("mkfifo fifo.cfg && mkdir dir.cfg", dir.path().string()).status, 0);
    struct Case {
        const char* name;
        std::string cfg;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"named pipe", dir / "fifo.cfg", "cannot read configuration file " + (dir / "fifo.cfg") + ": not a regular file\n"},
        {"directory", dir / "dir.cfg", "cannot read configuration file " + (dir / "dir.cfg") + ": not a regular file\n"},
        {"character device", "/dev/null", "cannot read configuration file /dev/null: not a regular file\n"},
        {"missing", dir / "none.cfg", "could not stat '" + (dir / "none.cfg") + "'\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = bounded({kFwpack, "-r", c.cfg, s.src, target});
        EXPECT_NE(r.status, 124) << "the pack did not end by itself";
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(target));
    }

    if (!can_run_as_nobody()) GTEST_SKIP() << "cannot run as nobody here: the unreadable configuration is not tried";
    open_to_all(dir);
    chmod(s.cfg.c_str(), 0600);
    chmod(dir.path().c_str(), 0777);
    RunResult r = as_nobody({kFwpack, "-r", s.cfg, s.src, target});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Err:" + s.cfg + " is not found! \n"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("cannot open configuration file " + s.cfg + ": Permission denied\nfailed to open canned file \n"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(target));
}

TEST(Faults, PackTargetWhereNoFileCanBeMade) {
    TempDir dir;
    Sources s(dir);
    fs::create_directory(dir / "isdir.img");
    struct Case {
        const char* name;
        std::string target;
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"missing directory", dir / "none/out.img",
         "cannot create target file " + (dir / "none/out.img") + ": No such file or directory\nfailed to create target file! \n"},
        {"target is a directory", dir / "isdir.img",
         "cannot create target file " + (dir / "isdir.img") + ": Is a directory\nfailed to create target file! \n"},
        {"path too long", dir / (std::string(300, 'x') + ".img"),
         "cannot create target file " + (dir / (std::string(300, 'x') + ".img")) +
             ": File name too long\nfailed to create target file! \n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run({kFwpack, "-r", s.cfg, s.src, c.target});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"image.cfg", "isdir.img", "src"}));
        EXPECT_TRUE(names_in(dir / "isdir.img").empty());
    }

    if (!can_run_as_nobody()) GTEST_SKIP() << "cannot run as nobody here: the read-only directory is not tried";
    open_to_all(dir);
    fs::create_directory(dir / "ro");
    write_file(dir / "ro/out.img", kPrevious);
    chmod((dir / "ro/out.img").c_str(), 0666);  // writable itself; its directory is not
    RunResult r = as_nobody({kFwpack, "-r", s.cfg, s.src, dir / "ro/out.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot create target file " + (dir / "ro/out.img") +
                         ": Permission denied\nfailed to create target file! \n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "ro/out.img"), kPrevious);
    EXPECT_EQ(names_in(dir / "ro"), std::vector<std::string>{"out.img"});
}

// ---------------------------------------------------------------------------------------------
// Reading images.

// An image cut at every boundary between its regions (header, each table entry, each item's
// data, the digest record) and one byte either side: the check fails with its message, and the
// unpack fails and creates nothing.
TEST(Faults, ImageTruncatedAtEveryRegionBoundary) {
    TempDir dir;
    Sources s(dir);
    ASSERT_EQ(run({kFwpack, "-r", s.cfg, s.src, dir / "good.img"}).status, 0);
    const std::string good = read_file(dir / "good.img");
    const uint32_t count = le32(good, 24);
    ASSERT_EQ(count, 4u);
    std::vector<size_t> cuts = {0, 4, 8, 12, 20, 24, 28, 64};
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = 64 + 128 * i;
        cuts.push_back(entry + 128);
        const size_t data = le64(good, entry + 16), size = le64(good, entry + 24);
        cuts.push_back(data);
        cuts.push_back(data + size / 2);
        cuts.push_back(data + size);
    }
    std::vector<size_t> all;
    for (size_t c : cuts) {
        for (size_t d : {c - 1, c, c + 1}) {
            if (d < good.size()) all.push_back(d);  // c - 1 wraps for 0 and is dropped here
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    ASSERT_EQ(all.back(), good.size() - 1);  // the digest record's last byte is cut too

    for (size_t length : all) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(good.size()));
        write_file(dir / "cut.img", good.substr(0, length));
        RunResult c = run({kFwpack, "-c", dir / "cut.img"});
        EXPECT_EQ(c.status, 255);
        EXPECT_EQ(c.out.find("the image check ok!"), std::string::npos);
        const std::string& err = c.err;
        const std::string tail = "the image check fail!!\n";
        EXPECT_TRUE(err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;

        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        RunResult d = run({kFwpack, "-d", dir / "cut.img", dir / "out"});
        EXPECT_EQ(d.status, 255);
        EXPECT_NE(d.err.find("the image check fail!!\n"), std::string::npos) << d.err;
        EXPECT_TRUE(names_in(dir / "out").empty());
    }
}

// Under a file size limit an item file cannot be written whole: the unpack says so and fails (it
// is not killed by the limit's signal), leaves no file of that item and no temporary file, and
// image.cfg names only the items written.
TEST(Faults, UnpackUnderAFileSizeLimit) {
    TempDir dir;
    Sources s(dir, 5000);
    ASSERT_EQ(run({kFwpack, "-r", s.cfg, s.src, dir / "good.img"}).status, 0);
    fs::create_directory(dir / "out");
    RunResult r = run_with("ulimit -f 2;", {kFwpack, "-d", dir / "good.img", dir / "out"});
    EXPECT_EQ(r.status, 255) << "killed by a signal? " << r.err;
    EXPECT_EQ(r.err, "cannot write item file " + dir / "out/system.ROOTFS" +
                         ": File too large\nwrite to image file fail! [File too large] \n");
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"boot.KERNEL", "image.cfg", "settings.CONFIG"}));
    EXPECT_EQ(read_file(dir / "out/image.cfg"), "[LIST_NORMAL]\r\n" + cfg_line("boot.KERNEL", "KERNEL", "boot") +
                                                    "\r\n[LIST_VERIFY]\r\n" +
                                                    cfg_line("settings.CONFIG", "CONFIG", "settings"));
}

TEST(Faults, UnpackIntoAReadOnlyDirectory) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "cannot run as nobody here";
    TempDir dir;
    open_to_all(dir);
    Sources s(dir);
    ASSERT_EQ(run({kFwpack, "-r", s.cfg, s.src, dir / "good.img"}).status, 0);
    chmod((dir / "good.img").c_str(), 0644);
    fs::create_directory(dir / "ro");
    RunResult r = as_nobody({kFwpack, "-d", dir / "good.img", dir / "ro"});
    EXPECT_EQ(r.status, 838 & 0xFF);
    EXPECT_EQ(r.err, "cannot create configuration file " + (dir / "ro/image.cfg") +
                         ": Permission denied\ncreate image.cfg failed ! [Permission denied] \n");
    EXPECT_TRUE(names_in(dir / "ro").empty());
}

// ---------------------------------------------------------------------------------------------
// blocksieve.

TEST(Faults, BlocksieveUnreadableInputAndReadOnlyOutputs) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "cannot run as nobody here";
    TempDir dir;
    open_to_all(dir);
    write_file(dir / "in.img", raw_image(3));
    chmod((dir / "in.img").c_str(), 0600);
    RunResult r = as_nobody({kBlocksieve, dir / "in.img", dir / "o.dat", dir / "o.list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Open raw image file " + (dir / "in.img") + " error: Permission denied\n");

    chmod((dir / "in.img").c_str(), 0644);
    fs::create_directory(dir / "ro");
    r = as_nobody({kBlocksieve, dir / "in.img", dir / "ro/o.dat", dir / "o.list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Open output data file " + (dir / "ro/o.dat") + " error: Permission denied\n");
    EXPECT_TRUE(names_in(dir / "ro").empty());
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"in.img", "ro"}));
}

// ---------------------------------------------------------------------------------------------
// A full file system: a small tmpfs. Every tool that writes there fails with the system's text
// and leaves the file system as it found it.

class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        mnt = dir / "mnt";
        fs::create_directory(mnt);
        RunResult r = sh("mount -t tmpfs -o size=64k fwtest " + q(mnt) + " 2>&1");
        if (r.status != 0) GTEST_SKIP() << "cannot mount a small tmpfs here: " << r.out;
        mounted = true;
    }
    void TearDown() override {
        if (mounted) sh("umount -l " + q(mnt));
    }
    TempDir dir;
    std::string mnt;
    bool mounted = false;
};

TEST_F(FullFileSystem, PackUnpackAndBlocksieveFailCleanly) {
    // A previous image that fits; a new one that does not.
    write_file(mnt + "/out.img", kPrevious);
    Sources s(dir, 200000);
    RunResult r = run({kFwpack, "-r", s.cfg, s.src, mnt + "/out.img"});
    EXPECT_EQ(r.status, 255);
    // The file being written is named, before the packer's own line.
    EXPECT_NE(r.err.find("cannot write target file " + mnt +
                         "/out.img: No space left on device\nwrite to image file fail! [No space left on device] \n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(mnt + "/out.img"), kPrevious);
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"out.img"});

    write_file(dir / "in.img", raw_image(40));
    r = run({kBlocksieve, dir / "in.img", mnt + "/o.dat", mnt + "/o.list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write data file " + mnt + "/o.dat: No space left on device\n");
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"out.img"});

    // The item that does not fit leaves no file, and image.cfg does not name it.
    ASSERT_EQ(run({kFwpack, "-r", s.cfg, s.src, dir / "big.img"}).status, 0);
    fs::create_directory(mnt + "/out");
    r = run({kFwpack, "-d", dir / "big.img", mnt + "/out"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot write item file " + mnt +
                         "/out/system.ROOTFS: No space left on device\nwrite to image file fail! [No space left on "
                         "device] \n");
    EXPECT_EQ(names_in(mnt + "/out"), (std::vector<std::string>{"boot.KERNEL", "image.cfg", "settings.CONFIG"}));
    EXPECT_EQ(read_file(mnt + "/out/image.cfg").find("system.ROOTFS"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Command lines that name nothing usable.

TEST(Faults, HostileCommandLines) {
    TempDir dir;
    const std::string longPath = "/" + std::string(5000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // expected in standard error
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"check an empty name", {"-c", ""}, "Err: is not found!\nthe image check fail!!\n"},
        {"check a path too long", {"-c", longPath}, "the image check fail!!\n"},
        {"unpack an empty name", {"-d", "", "out"}, "image open error! [No such file or directory]\n"},
        {"unpack a path too long", {"-d", longPath, "out"}, "image open error! [File name too long]\n"},
        {"pack empty names", {"-r", "", "", ""}, "could not stat ''\n"},
        {"pack from a path too long", {"-r", longPath, "src/", "out.img"}, "could not stat '" + longPath + "'\n"},
    };
    // clang-format on
    fs::create_directory(dir / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kFwpack};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv, dir.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"out"});
        EXPECT_TRUE(names_in(dir / "out").empty());
    }
    RunResult r = run({kBlocksieve, "", "", ""}, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Open raw image file  error: No such file or directory\n");
}

// The failures of ours each say, on one line, which file and why: "SUBJECT PATH: REASON", the
// system's text when a call failed. Names that cannot be files (empty, a component too long, in a
// directory that is not there, a pipe) given to every command that writes or reads a file.
TEST(Faults, OurFailuresNameTheFileAndWhy) {
    TempDir dir;
    Sources s(dir);
    const std::string d = dir.path().string();
    const std::string tooLong(256, 'n');
    ASSERT_EQ(run({kFwpack, "-r", "image.cfg", "src/", "good.img"}, d).status, 0);
    ASSERT_EQ(run({kFwpack, "--keygen", "k.pem", "k.pub"}, d).status, 0);
    write_file(dir / "raw.img", raw_image(3));
    ASSERT_EQ(run({kBlocksieve, "raw.img", "o.dat", "o.list"}, d).status, 0);
    write_file(dir / "bad.sig", "not a signature file\n");
    ASSERT_EQ(sh("mkfifo pipe && mkdir sub", d).status, 0);
    const char* const kNoEntry = "No such file or directory";
    const char* const kTooLong = "File name too long";
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the program first
        std::string line;               // the message, in standard error once
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"target empty", {kFwpack, "-r", "image.cfg", "src/", ""}, std::string("cannot create target file '': ") + kNoEntry},
        {"target name too long", {kFwpack, "-r", "image.cfg", "src/", tooLong}, "cannot create target file " + tooLong + ": " + kTooLong},
        {"target a pipe", {kFwpack, "-r", "image.cfg", "src/", "pipe"}, "cannot create target file pipe: not a regular file"},
        {"out dir empty", {kFwpack, "-d", "good.img", ""}, std::string("cannot open out directory '': ") + kNoEntry},
        {"out dir name too long", {kFwpack, "-d", "good.img", tooLong}, "cannot open out directory " + tooLong + ": " + kTooLong},
        {"out dir missing", {kFwpack, "-d", "good.img", "none"}, std::string("cannot open out directory none: ") + kNoEntry},
        {"extract to an empty name", {kFwpack, "-x", "good.img", "KERNEL", "boot", ""},
         std::string("cannot create output file '': ") + kNoEntry},
        {"extract to a name too long", {kFwpack, "-x", "good.img", "KERNEL", "boot", tooLong},
         "cannot create output file " + tooLong + ": " + kTooLong},
        {"extract to a pipe", {kFwpack, "-x", "good.img", "KERNEL", "boot", "pipe"},
         "cannot create output file pipe: not a regular file"},
        {"list a directory", {kFwpack, "-l", "sub"}, "cannot open image sub: not a regular file"},
        {"sign with a missing key", {kFwpack, "--sign", "good.img", "none.pem"}, std::string("cannot use key none.pem: ") + kNoEntry},
        {"signature file in a missing directory", {kFwpack, "--sign", "good.img", "k.pem", "none/s.sig"},
         std::string("cannot create signature file none/s.sig: ") + kNoEntry},
        {"signature file not one", {kFwpack, "--sign", "good.img", "k.pem", "bad.sig"},
         "signature file bad.sig: it does not begin with \"fwpack-signatures 1\"; not changed"},
        {"private key in a missing directory", {kFwpack, "--keygen", "none/k.pem", "k2.pub"},
         std::string("cannot create private key file none/k.pem: ") + kNoEntry},
        {"public key name too long", {kFwpack, "--keygen", "k3.pem", tooLong},
         "cannot create public key file " + tooLong + ": " + kTooLong},
        {"data file a pipe", {kBlocksieve, "raw.img", "pipe", "o2.list"}, "Cannot create data file pipe: not a regular file"},
        {"list file missing", {kBlocksieve, "--rebuild", "none.list", "o.dat", "r.img"},
         std::string("Cannot open list file none.list: ") + kNoEntry},
        {"rebuilt image name too long", {kBlocksieve, "--rebuild", "o.list", "o.dat", tooLong},
         "Cannot create image file " + tooLong + ": " + kTooLong},
    };
    // clang-format on
    const std::vector<std::string> before = names_in(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = bounded(c.args, d);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 124) << "it did not end by itself";
        const std::string line = c.line + "\n";
        const size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at != std::string::npos) {
            EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "reported twice: " << r.err;
        }
        EXPECT_EQ(names_in(d), before) << "a failure leaves nothing behind";
    }
}

// ---------------------------------------------------------------------------------------------
// Found by the fuzz targets.

// An item whose main type is VERIFY was packed as an ordinary item; the unpacker takes every
// VERIFY entry for a digest record, passed it over and wrote an image.cfg without it, so the item
// was lost on the way back. The configuration now refuses the type.
TEST(Faults, FoundByFuzzingMainTypeVerifyIsRefused) {
    TempDir dir;
    Sources s(dir);
    write_file(s.cfg, "[LIST_NORMAL]\n" + cfg_line("p.bin", "KERNEL", "boot") +
                          "sub_type=\"boot\" file=\"q.bin\" "
                          "main_type=\"VERIFY\"\n");
    RunResult r = run({kFwpack, "-r", s.cfg, s.src, dir / "out.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("configuration file " + s.cfg +
                         " line 3: main_type \"VERIFY\" is kept for digest records\n"
                         "image_cfg_parse error! \n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(dir / "out.img"));
}

// A source that ends in a hole, followed by an empty source: the empty copy counted the hole as
// written, so the image file was never extended over it. The packer reported success for an
// image shorter than its imageSize, which then failed its own check.
TEST(Faults, FoundByFuzzingTrailingHoleBeforeAnEmptySource) {
    TempDir dir;
    Sources s(dir);
    write_file(s.src + "holes.bin", "data before a hole");
    ASSERT_EQ(sh("truncate -s 300000 " + q(s.src + "holes.bin")).status, 0);
    write_file(s.src + "empty.bin", "");
    write_file(s.cfg, "[LIST_NORMAL]\n" + cfg_line("holes.bin", "H", "h") + cfg_line("empty.bin", "E", "e"));
    RunResult r = run({kFwpack, "-r", s.cfg, s.src, dir / "out.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string img = read_file(dir / "out.img");
    EXPECT_EQ(img.size(), 64 + 2 * 128 + 300000u);
    EXPECT_EQ(le64(img, 12), img.size());
    EXPECT_EQ(le32(img, 0), reference_image_crc(img));
    EXPECT_EQ(run({kFwpack, "-c", dir / "out.img"}).status, 0);
}

}  // namespace
