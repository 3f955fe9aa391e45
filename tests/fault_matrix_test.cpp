// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Every command that writes files, run once cleanly under strace and then again with each call of
// the system calls that open, read, write, flush, link, rename, remove and close files failed in
// turn (EIO, ENOSPC, EINTR) or killed at that call (SIGKILL). After every run: a run that ends with
// status 0 has written every output whole and printed what the clean run printed; a failed run has
// said why on standard error; each output's name holds its old file or the complete new one; only
// SIGKILL leaves anything beside the outputs (the temporary and backup names it is documented to
// leave); and nothing else changed. The clean run's calls are counted first (per thread, as strace
// counts them for `when=`), and they show the order of the flushes: every output's data is flushed
// after its last write and before it takes its name, and each directory that received a name is
// flushed once, after the last one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The calls faults are injected into.
const char* const kFaultCalls[] = {"write",  "pwrite64",        "read",     "pread64",  "fsync",     "fdatasync",
                                   "syncfs", "sync_file_range", "rename",   "renameat", "renameat2", "link",
                                   "linkat", "unlink",          "unlinkat", "open",     "openat",    "close"};
const char* const kFaults[] = {"error=EIO", "error=ENOSPC", "error=EINTR", "signal=SIGKILL"};

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : separator) + w;
    return s;
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// strace in front of a command line, with the sanitizer build's leak check off (it cannot run under
// ptrace).
std::string traced(const std::string& options, const std::vector<std::string>& argv) {
    std::vector<std::string> q;
    for (const std::string& a : argv) q.push_back(quoted(a));
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec strace -f -qq " + options + " " +
           joined(q, " ");
}

// ---------------------------------------------------------------------------------------------
// A trace of strace -f -y, one call per entry, at the position where its result came.

struct Call {
    int pid = 0;
    std::string name;
    std::vector<std::string> args;
    long result = -1;
    std::string resultPath;  // the path strace shows for a descriptor returned
};

// The top-level arguments of a call, split at commas outside quotes and brackets.
std::vector<std::string> split_args(const std::string& text) {
    std::vector<std::string> args;
    std::string cur;
    int depth = 0;
    bool inQuote = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuote) {
            cur += c;
            if (c == '\\' && i + 1 < text.size()) {
                cur += text[++i];
            } else if (c == '"') {
                inQuote = false;
            }
            continue;
        }
        if (c == '"') inQuote = true;
        if (c == '{' || c == '[' || c == '<' || c == '(') ++depth;
        if (c == '}' || c == ']' || c == '>' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            args.push_back(cur);
            cur.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) args.push_back(cur);
    return args;
}

// One line of strace -f: "PID name(ARGS) = RESULT", "PID name(ARGS <unfinished ...>" or
// "PID <... name resumed>ARGS) = RESULT" (RESULT with the "<path>" that -y adds); other lines (signals,
// exits) are passed over.
std::vector<Call> parse_trace(const std::string& text) {
    std::vector<Call> calls;
    std::map<int, std::pair<std::string, std::string>> started;  // pid: name, arguments so far
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find_first_not_of("0123456789");
        if (at == 0 || at == std::string::npos) continue;
        const int pid = std::stoi(line.substr(0, at));
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) continue;
        std::string name, args;
        const std::string rest = line.substr(at);
        static const std::string kUnfinished = " <unfinished ...>";
        const size_t end = rest.rfind(") = ");
        if (rest.rfind("<... ", 0) == 0) {
            const size_t resumed = rest.find(" resumed>");
            const auto s = started.find(pid);
            if (resumed == std::string::npos || end == std::string::npos || s == started.end()) continue;
            name = s->second.first;
            args = s->second.second + rest.substr(resumed + 9, end - resumed - 9);
            started.erase(s);
        } else {
            const size_t open = rest.find('(');
            if (open == std::string::npos || rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != open)
                continue;
            name = rest.substr(0, open);
            if (rest.size() > kUnfinished.size() &&
                rest.compare(rest.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
                started[pid] = {name, rest.substr(open + 1, rest.size() - kUnfinished.size() - open - 1)};
                continue;
            }
            if (end == std::string::npos) continue;
            args = rest.substr(open + 1, end - open - 1);
        }
        Call c;
        c.pid = pid;
        c.name = name;
        c.args = split_args(args);
        const std::string result = rest.substr(end + 4);
        c.result = std::strtol(result.c_str(), nullptr, 10);
        const size_t path = result.find('<');
        if (path != std::string::npos && result.find_first_not_of("-0123456789") == path)
            c.resultPath = result.substr(path + 1, result.find('>', path) - path - 1);
        calls.push_back(c);
    }
    return calls;
}

// The descriptor of a decorated argument ("3</path>", "AT_FDCWD</path>"): -100 for AT_FDCWD.
int fd_of(const std::string& arg) { return arg.rfind("AT_FDCWD", 0) == 0 ? -100 : std::atoi(arg.c_str()); }
// The path of a decorated argument.
std::string path_of(const std::string& arg) {
    const size_t open = arg.find('<');
    return open == std::string::npos ? "" : arg.substr(open + 1, arg.rfind('>') - open - 1);
}
std::string unquoted(const std::string& arg) {
    return arg.size() >= 2 && arg.front() == '"' ? arg.substr(1, arg.size() - 2) : arg;
}
bool temporary_name(const std::string& name) {
    return name.rfind(".fwtmp-", 0) == 0 || name.find(".blocksieve-old-") != std::string::npos;
}

// What the order of a run's calls breaks, or "" when every output's data was flushed after its last
// write and before it got its final name, and (for a whole run) each directory that received a
// final name was flushed once, after the last.
std::string flush_order_fault(const std::vector<Call>& calls, bool wholeRun = true) {
    struct File {
        size_t lastWrite = 0, lastFlush = 0;
    };
    std::vector<File> files(1);
    std::map<int, size_t> fileOf;            // open descriptor: its file
    std::map<std::string, size_t> tempFile;  // temporary name: its file
    std::map<std::string, size_t> firstPlaced, lastPlaced;
    std::map<std::string, std::vector<size_t>> dirFlushes;
    size_t lastSyncfs = 0;
    std::string fault;
    const auto placed = [&](size_t file, const std::string& dir, const std::string& name, size_t at) {
        const File& f = files[file];
        if (!(f.lastFlush > f.lastWrite || lastSyncfs > f.lastWrite))
            fault += "not flushed before it got its name: " + dir + "/" + name + "\n";
        firstPlaced.emplace(dir, at);
        lastPlaced[dir] = at;
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const size_t at = i + 1;
        if (c.result < 0) continue;
        const std::vector<std::string>& a = c.args;
        if (c.name == "openat" && a.size() >= 3) {
            files.push_back({});
            fileOf[static_cast<int>(c.result)] = files.size() - 1;
            if (temporary_name(unquoted(a[1]))) tempFile[unquoted(a[1])] = files.size() - 1;
        } else if ((c.name == "write" || c.name == "pwrite64" || c.name == "ftruncate") && fd_of(a[0]) > 2) {
            files[fileOf[fd_of(a[0])]].lastWrite = at;
        } else if (c.name == "fsync" || c.name == "fdatasync") {
            files[fileOf[fd_of(a[0])]].lastFlush = at;
            dirFlushes[path_of(a[0])].push_back(at);
        } else if (c.name == "syncfs" && c.pid == calls.front().pid) {
            // (A flush on another thread runs beside the writes and tells nothing: it is not the
            // commit's.)
            lastSyncfs = at;
        } else if (c.name == "fcntl" && a.size() >= 2 && a[1] == "F_DUPFD_CLOEXEC") {
            fileOf[static_cast<int>(c.result)] = fileOf[fd_of(a[0])];
        } else if (c.name == "linkat" && a.size() >= 4) {
            const std::string from = unquoted(a[1]), to = unquoted(a[3]);
            size_t file = 0;
            if (from.rfind("/proc/self/fd/", 0) == 0) {
                file = fileOf[std::atoi(from.c_str() + 14)];
            } else if (tempFile.count(from)) {
                file = tempFile[from];
            } else {
                continue;  // a second name for an old file (blocksieve's backup)
            }
            if (temporary_name(to)) {
                tempFile[to] = file;
            } else {
                placed(file, path_of(a[2]), to, at);
            }
        } else if (c.name == "renameat" && a.size() >= 4 && tempFile.count(unquoted(a[1]))) {
            placed(tempFile[unquoted(a[1])], path_of(a[2]), unquoted(a[3]), at);
        }
    }
    // (A flush before the first new name, of a removal that must come first, costs its own.)
    for (const auto& [dir, last] : lastPlaced) {
        if (!wholeRun) break;
        std::vector<size_t> flushes = dirFlushes[dir];
        std::erase_if(flushes, [&, &dir = dir](size_t f) { return f < firstPlaced[dir]; });
        if (flushes.size() != 1 || flushes.front() < last)
            fault += "directory " + dir + " flushed " + std::to_string(flushes.size()) +
                     " times after its first new name, not once after its last\n";
    }
    return fault;
}

// ---------------------------------------------------------------------------------------------
// What a directory tree holds: each entry's kind, mode and contents (a link's target).

struct Entry {
    std::string kind;  // "file", "link", "directory", "other"
    std::string bytes;
    mode_t mode = 0;
    bool operator==(const Entry& o) const { return kind == o.kind && bytes == o.bytes && mode == o.mode; }
};
using Tree = std::map<std::string, Entry>;

Tree snapshot(const fs::path& root) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        Entry& x = t[name];
        x.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            x.kind = "link";
            x.bytes = fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            x.kind = "file";
            x.bytes = read_file(e.path().string());
        } else {
            x.kind = S_ISDIR(st.st_mode) ? "directory" : "other";
        }
    }
    return t;
}

bool leftover_of_sigkill(const std::string& path) { return temporary_name(fs::path(path).filename().string()); }

// ---------------------------------------------------------------------------------------------
// The commands that write, each in a scene of its own.

struct Scene {
    const char* name;
    std::function<void(const TempDir&)> setup;  // the inputs, and older outputs where there are
    std::vector<std::string> args;              // of the program, run in the scene
    std::vector<std::string> outputs;
    enum Kind { plain, unpack, pair, keys } kind = plain;
    std::string redirect = "";  // of the standard output, a shell word
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

const std::string kConfig = "[LIST_NORMAL]\n" + cfg_line("a.bin", "KERNEL", "boot") +
                            cfg_line("r.bin", "ROOTFS", "system") + "[LIST_VERIFY]\n" +
                            cfg_line("b.bin", "CONFIG", "settings");

void sources(const TempDir& d) {
    fs::create_directories(d.path() / "src");
    write_file(d / "src/a.bin", random_bytes(3000, 1));
    write_file(d / "src/r.bin", random_bytes(9000, 2));
    write_file(d / "src/b.bin", "settings=1\n");
    write_file(d / "image.cfg", kConfig);
}

void must(const RunResult& r) {
    if (r.status != 0) throw std::runtime_error("scene set-up failed: " + r.err);
}

// An image of the sources, and an older one of other contents and fewer items.
void images(const TempDir& d) {
    sources(d);
    must(run({kFwpack, "-r", "image.cfg", "src/", "fw.img"}, d.path().string()));
    fs::create_directories(d.path() / "old");
    write_file(d / "old/a.bin", "an older kernel");
    write_file(d / "old/b.bin", "settings=0\n");
    write_file(d / "old.cfg", "[LIST_NORMAL]\n" + cfg_line("a.bin", "KERNEL", "boot") + "[LIST_VERIFY]\n" +
                                  cfg_line("b.bin", "CONFIG", "settings"));
    must(run({kFwpack, "-r", "old.cfg", "old/", "old.img"}, d.path().string()));
}

// An image of 24 small items: enough that their files are flushed by one syncfs of the file system.
void many_items(const TempDir& d) {
    fs::create_directories(d.path() / "src");
    std::string cfg = "[LIST_NORMAL]\n";
    for (int i = 0; i < 24; ++i) {
        const std::string n = std::to_string(i);
        write_file(d / ("src/f" + n + ".bin"), random_bytes(100 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
        cfg += cfg_line("f" + n + ".bin", "DATA", "s" + n);
    }
    write_file(d / "image.cfg", cfg);
    must(run({kFwpack, "-r", "image.cfg", "src/", "fw.img"}, d.path().string()));
    fs::create_directories(d.path() / "out");
}

std::vector<std::string> many_outputs() {
    std::vector<std::string> names{"out/image.cfg"};
    for (int i = 0; i < 24; ++i) names.push_back(std::string("out/s").append(std::to_string(i)).append(".DATA"));
    return names;
}

std::string raw_ext4() {
    std::string img =
        random_bytes(2 * 4096, 5) + std::string(4096, '\0') + random_bytes(4096, 6) + std::string(2 * 4096, '\0');
    img[1080] = '\x53';
    img[1081] = '\xEF';
    return img;
}

// The raw image, and an older one of other blocks (so that both outputs differ from the old ones).
void raw(const TempDir& d) {
    write_file(d / "sys.img", raw_ext4());
    std::string old = raw_ext4() + random_bytes(4096, 7);
    old[5000] ^= 1;
    write_file(d / "old.img", old);
}

std::vector<Scene> scenes() {
    const auto with = [](std::function<void(const TempDir&)> first, std::function<void(const TempDir&)> then) {
        return [first, then](const TempDir& d) {
            first(d);
            then(d);
        };
    };
    const auto shell = [](const std::string& line) {
        return [line](const TempDir& d) { must(sh(line, d.path().string())); };
    };
    const std::string fw = quoted(kFwpack), bs = quoted(kBlocksieve);
    return {
        {"pack_new", sources, {kFwpack, "-r", "image.cfg", "src/", "out.img"}, {"out.img"}},
        {"pack_over",
         with(sources, shell("echo an older image > out.img && chmod 600 out.img")),
         {kFwpack, "-r", "image.cfg", "src/", "out.img"},
         {"out.img"}},
        {"unpack_new",
         with(images, shell("mkdir out")),
         {kFwpack, "-d", "fw.img", "out"},
         {"out/boot.KERNEL", "out/system.ROOTFS", "out/settings.CONFIG", "out/image.cfg"},
         Scene::unpack},
        // Two items and image.cfg replaced, one item new.
        {"unpack_over",
         with(images, shell("mkdir out && " + fw + " -d old.img out")),
         {kFwpack, "-d", "fw.img", "out"},
         {"out/boot.KERNEL", "out/system.ROOTFS", "out/settings.CONFIG", "out/image.cfg"},
         Scene::unpack},
        {"unpack_many", many_items, {kFwpack, "-d", "fw.img", "out"}, many_outputs(), Scene::unpack},
        {"extract_new", images, {kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"}, {"x.out"}},
        {"extract_over",
         with(images, shell("echo older > x.out")),
         {kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"},
         {"x.out"}},
        {"sign_new",
         with(images, shell(fw + " --keygen k.pem k.pub")),
         {kFwpack, "--sign", "fw.img", "k.pem"},
         {"fw.img.sig"}},
        // A second signature added to the file of the first.
        {"sign_over",
         with(images, shell(fw + " --keygen k.pem k.pub && " + fw + " --keygen k2.pem k2.pub && " + fw +
                            " --sign fw.img k2.pem")),
         {kFwpack, "--sign", "fw.img", "k.pem"},
         {"fw.img.sig"}},
        {"keygen_new", [](const TempDir&) {}, {kFwpack, "--keygen", "k.pem", "k.pub"}, {"k.pem", "k.pub"}, Scene::keys},
        {"keygen_public_over",
         shell("echo an older public key > k.pub"),
         {kFwpack, "--keygen", "k.pem", "k.pub"},
         {"k.pem", "k.pub"},
         Scene::keys},
        {"blocksieve_new", raw, {kBlocksieve, "sys.img", "s.dat", "s.list"}, {"s.dat", "s.list"}, Scene::pair},
        {"blocksieve_over",
         with(raw, shell(bs + " old.img s.dat s.list")),
         {kBlocksieve, "sys.img", "s.dat", "s.list"},
         {"s.dat", "s.list"},
         Scene::pair},
        {"blocksieve_brotli",
         raw,
         {kBlocksieve, "--brotli", "sys.img", "s.dat.br", "s.list"},
         {"s.dat.br", "s.list"},
         Scene::pair},
        {"delta_new", images, {kFwpack, "--delta", "old.img", "fw.img", "d.delta"}, {"d.delta"}},
        {"apply_delta_over",
         with(images, shell(fw + " --delta old.img fw.img d.delta && echo older > new.img")),
         {kFwpack, "--apply-delta", "old.img", "d.delta", "new.img"},
         {"new.img"}},
        {"sbom_new", images, {kFwpack, "--sbom", "fw.img", "bom.json"}, {"bom.json"}},
        {"rebuild_new",
         with(raw, shell(bs + " sys.img s.dat s.list")),
         {kBlocksieve, "--rebuild", "s.list", "s.dat", "back.img"},
         {"back.img"}},
        {"rebuild_over",
         with(raw, shell(bs + " sys.img s.dat s.list && echo older > back.img")),
         {kBlocksieve, "--rebuild", "s.list", "s.dat", "back.img"},
         {"back.img"}},
    };
}

// ---------------------------------------------------------------------------------------------

// A scene made once, and copies of it for the runs.
class SceneTest : public ::testing::TestWithParam<Scene> {
protected:
    void SetUp() override {
        if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
        GetParam().setup(scene_);
        before_ = snapshot(scene_.path());
    }

    // A copy of the scene, where a run can do what it likes.
    std::string copy(const std::string& name) {
        const std::string to = (work_.path() / name).string();
        must(sh("cp -a " + quoted(scene_.path().string()) + " " + quoted(to)));
        return to;
    }

    // The scene's command in `dir` under strace with `options`.
    RunResult run_traced(const std::string& dir, const std::string& options) {
        return sh(traced(options, GetParam().args) + GetParam().redirect, dir);
    }

    // The calls of each kind a trace shows, the most any one thread made: strace counts `when=`
    // per thread.
    static std::map<std::string, int> most_calls(const std::vector<Call>& calls) {
        std::map<std::string, std::map<int, int>> perThread;
        for (const Call& c : calls) ++perThread[c.name][c.pid];
        std::map<std::string, int> most;
        for (const auto& [name, threads] : perThread)
            for (const auto& [pid, n] : threads) most[name] = std::max(most[name], n);
        return most;
    }

    // Runs every injection on a copy of the scene, a few at a time; `check` says what went wrong
    // after one. The problems, sorted; `missed` counts the runs whose fault did not land.
    std::vector<std::string> run_injections(
        const std::vector<std::pair<std::string, std::string>>& injections,  // call, what strace injects
        const std::function<std::string(const std::string&, const RunResult&)>& check, size_t* missed) {
        std::atomic<size_t> next{0}, notLanded{0};
        std::mutex mutex;
        std::vector<std::string> problems;
        const auto worker = [&] {
            for (size_t i; (i = next++) < injections.size();) {
                const std::string dir = copy("run-" + std::to_string(i));
                const std::string log = (work_.path() / ("run-" + std::to_string(i) + ".trace")).string();
                // (strace tampers only with the calls it traces.)
                const auto& [call, inject] = injections[i];
                const RunResult r = run_traced(dir, "-o " + quoted(log) + " -e trace=" + call + " -e " + inject);
                const std::string trace = read_file(log);
                if (trace.find("(INJECTED)") == std::string::npos &&
                    trace.find("killed by SIGKILL") == std::string::npos)
                    ++notLanded;
                std::string problem = check(dir, r);
                fs::remove_all(dir);
                fs::remove(log);
                if (problem.empty()) continue;
                const std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(inject + " -> status " + std::to_string(r.status) + "\n" + problem + r.err);
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 6); ++t)
            threads.emplace_back(worker);
        for (std::thread& t : threads) t.join();
        std::sort(problems.begin(), problems.end());
        *missed = notLanded.load();
        return problems;
    }

    TempDir scene_, work_;
    Tree before_;
};

class FaultMatrix : public SceneTest {
protected:
    // The calls the flush order is read from: those faults go into, and the ones that set a size
    // or copy a descriptor.
    static std::string order_calls() {
        const std::vector<std::string> names(std::begin(kFaultCalls), std::end(kFaultCalls));
        return "trace=" + joined(names, ",") + ",ftruncate,fcntl";
    }

    // The clean run: its outputs, what it printed, and its trace.
    void clean_run() {
        const std::string dir = copy("clean");
        clean_ = run_traced(dir, "-y -e " + order_calls() + " -o ../clean.trace");
        ASSERT_EQ(clean_.status, 0) << clean_.err;
        after_ = snapshot(dir);
        trace_ = parse_trace(read_file((work_.path() / "clean.trace").string()));
        ASSERT_FALSE(trace_.empty()) << "strace cannot trace here";
        fs::remove_all(dir);
        const std::string again = copy("looks");
        must(run_traced(again, "-e trace=newfstatat -o ../looks.trace"));
        clean_looks_ = read_file((work_.path() / "looks.trace").string());
        fs::remove_all(again);
    }

    std::string check(const std::string& dir, const RunResult& r) const;
    std::string check_output(const std::string& name, const Tree& now, const RunResult& r) const;
    std::string check_keys(const std::string& dir, const Tree& now, const RunResult& r) const;
    std::string check_unpack(const Tree& now) const;

    Tree after_;
    RunResult clean_;
    std::vector<Call> trace_;
    std::string clean_looks_;  // the trace of its newfstatat calls
};

const Entry* find(const Tree& t, const std::string& name) {
    const auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

// The key id in --keygen's line differs from run to run.
std::string without_key_id(const std::string& out) { return out.substr(0, out.rfind("; key ")); }

std::string FaultMatrix::check_output(const std::string& name, const Tree& now, const RunResult& r) const {
    const Entry* was = find(before_, name);
    const Entry* is = find(now, name);
    const Entry* made = find(after_, name);
    const bool old = (!was && !is) || (was && is && *is == *was);
    const bool whole = is && *is == *made;
    if (r.status == 0 && !whole) return name + " is not the complete output of a run that succeeded\n";
    if (!old && !whole && GetParam().kind != Scene::keys && GetParam().kind != Scene::unpack)
        return name + " is neither its old file nor the complete new one\n";
    return "";
}

// A key pair: every new file is a whole key of the clean run's form (its bytes differ), and never
// does a private key stand without its public key, but where SIGKILL came between the two. Two new
// files are a matching pair.
std::string FaultMatrix::check_keys(const std::string& dir, const Tree& now, const RunResult& r) const {
    std::string fault;
    bool newPrivate = false, newPublic = false;
    for (const std::string& name : GetParam().outputs) {
        const Entry* was = find(before_, name);
        const Entry* is = find(now, name);
        const Entry& made = after_.at(name);
        if ((!was && !is) || (was && is && *is == *was)) continue;
        const bool shaped = is && is->kind == "file" && is->mode == made.mode &&
                            is->bytes.size() == made.bytes.size() && is->bytes.compare(0, 11, made.bytes, 0, 11) == 0;
        if (!shaped) fault += name + " is neither its old file nor a whole new key\n";
        (name == "k.pem" ? newPrivate : newPublic) = true;
    }
    if (r.status == 0 && !(newPrivate && newPublic)) fault += "a successful run did not make both key files\n";
    if (newPrivate && newPublic && fault.empty()) {
        const RunResult pub = sh("openssl pkey -in k.pem -pubout", dir);
        if (pub.out != now.at("k.pub").bytes) fault += "the public key is not the private key's\n";
    }
    if (newPrivate != newPublic && r.status != 128 + SIGKILL) fault += "one key file is new, the other not\n";
    return fault;
}

// image.cfg, when new, lists only items whose files are new and whole, each line as the clean
// run wrote it; when old, only files as they were (never those of the new image).
std::string FaultMatrix::check_unpack(const Tree& now) const {
    const Entry* cfg = find(now, "out/image.cfg");
    const Entry* was = find(before_, "out/image.cfg");
    if (!cfg) return "";
    std::string fault;
    if (was && *cfg == *was) {
        // (A new one of the same text lists new files: then all are.)
        size_t old = 0, fresh = 0, listed = 0;
        for (const auto& [name, e] : before_) {
            if (name.rfind("out/", 0) != 0 || cfg->bytes.find("\"" + name.substr(4) + "\"") == std::string::npos)
                continue;
            const Entry* is = find(now, name);
            ++listed;
            old += is && *is == e;
            fresh += is && *is == after_.at(name);
        }
        if (old != listed && fresh != listed) fault += "the old image.cfg lists files of the new image\n";
        return fault;
    }
    const std::string& full = after_.at("out/image.cfg").bytes;
    std::istringstream lines(cfg->bytes);
    for (std::string line; std::getline(lines, line);) {
        if (full.find(line + "\n") == std::string::npos)
            fault += "image.cfg has a line the clean run has not: " + line + "\n";
        const size_t q = line.find("file=\"");
        if (q == std::string::npos) continue;
        const std::string file = "out/" + line.substr(q + 6, line.find('"', q + 6) - q - 6);
        const Entry* item = find(now, file);
        if (!item || !(*item == after_.at(file))) fault += "image.cfg lists " + file + ", which is not new and whole\n";
    }
    return fault;
}

// blocksieve's warning that the second name of its old data file stays ("Cannot remove old data file
// NAME beside PATH: REASON"): the line is taken out of `err`, and NAME returned ("" without one).
std::string take_backup_warning(std::string* err) {
    static const std::string kSubject = "Cannot remove old data file ";
    const size_t at = err->find(kSubject);
    if (at == std::string::npos) return "";
    const size_t beside = err->find(" beside ", at);
    const size_t end = err->find('\n', at);
    if (beside == std::string::npos || end == std::string::npos) return "";
    const std::string name = err->substr(at + kSubject.size(), beside - at - kSubject.size());
    err->erase(at, end + 1 - at);
    return name;
}

// What is wrong after one run with a fault, or "".
std::string FaultMatrix::check(const std::string& dir, const RunResult& r) const {
    const Scene& s = GetParam();
    const Tree now = snapshot(dir);
    const bool killed = r.status == 128 + SIGKILL;
    std::string problems;
    // A second name of the old data file that blocksieve could not remove, and said so, may stay
    // beside the new pair, holding the old data file.
    std::string err = r.err;
    const std::string backupLeft = s.kind == Scene::pair ? take_backup_warning(&err) : "";
    if (r.status == 0) {
        const bool same =
            s.kind == Scene::keys ? without_key_id(r.out) == without_key_id(clean_.out) : r.out == clean_.out;
        if (!same || err != clean_.err) problems += "status 0, but it printed other than the clean run\n";
    } else if (!killed && r.err.empty()) {
        problems += "status " + std::to_string(r.status) + " without a message\n";
    }
    if (s.kind == Scene::keys) problems += check_keys(dir, now, r);
    for (const std::string& name : s.outputs)
        if (s.kind != Scene::keys) problems += check_output(name, now, r);
    if (s.kind == Scene::unpack) problems += check_unpack(now);
    if (s.kind == Scene::pair && !killed) {
        int changed = 0;
        for (const std::string& name : s.outputs) {
            const Entry* was = find(before_, name);
            const Entry* is = find(now, name);
            changed += !((!was && !is) || (was && is && *is == *was));
        }
        if (changed == 1) problems += "one output of the pair is new, the other not\n";
    }
    std::set<std::string> names;
    for (const auto& [name, e] : before_) names.insert(name);
    for (const auto& [name, e] : now) names.insert(name);
    for (const std::string& name : names) {
        if (std::find(s.outputs.begin(), s.outputs.end(), name) != s.outputs.end()) continue;
        const Entry* was = find(before_, name);
        const Entry* is = find(now, name);
        if (was && is && *was == *is) continue;
        if (!was && killed && leftover_of_sigkill(name)) continue;
        const Entry* oldData = s.outputs.empty() ? nullptr : find(before_, s.outputs.front());
        if (!was && is && name == backupLeft && oldData && *is == *oldData) continue;
        problems += (was ? (is ? "changed: " : "removed: ") : "left behind: ") + name + "\n";
    }
    return problems;
}

std::string scene_name(const ::testing::TestParamInfo<Scene>& info) { return info.param.name; }

// The clean run's flushes come in the order that makes a reported success survive a power loss.
TEST_P(FaultMatrix, DataIsFlushedBeforeItsNameAndTheDirectoryAfter) {
    clean_run();
    if (HasFatalFailure()) return;
    EXPECT_EQ(flush_order_fault(trace_), "");
}

// A status that cannot be taken never means that nothing is there: however the run goes on, no
// output gets its name unflushed.
TEST_P(FaultMatrix, AStatusThatFailsNeverSkipsAFlush) {
    clean_run();
    if (HasFatalFailure()) return;
    const std::map<std::string, int> most = most_calls(parse_trace(clean_looks_));
    for (int when = 1; when <= most.at("newfstatat"); ++when) {
        SCOPED_TRACE("newfstatat " + std::to_string(when));
        const std::string dir = copy("run-" + std::to_string(when));
        const RunResult r = run_traced(dir, "-y -e " + order_calls() + ",newfstatat -o ../run.trace" +
                                                " -e inject=newfstatat:error=EIO:when=" + std::to_string(when));
        EXPECT_EQ(flush_order_fault(parse_trace(read_file((work_.path() / "run.trace").string())), r.status == 0), "")
            << r.err;
        fs::remove_all(dir);
    }
}

TEST_P(FaultMatrix, EveryCallFailedInTurn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime makes calls of its own (probing writes among them), which the matrix "
                    "would fail too; the matrix runs in the release build";
#endif
    clean_run();
    if (HasFatalFailure()) return;
    const std::map<std::string, int> most = most_calls(trace_);
    std::vector<std::pair<std::string, std::string>> injections;
    for (const char* call : kFaultCalls) {
        const auto n = most.find(call);
        for (int when = 1; n != most.end() && when <= n->second; ++when)
            for (const char* fault : kFaults)
                injections.emplace_back(call,
                                        "inject=" + std::string(call) + ":" + fault + ":when=" + std::to_string(when));
    }
    size_t missed = 0;
    const std::vector<std::string> problems = run_injections(
        injections, [this](const std::string& dir, const RunResult& r) { return check(dir, r); }, &missed);
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << injections.size() << " runs went wrong:\n"
                                  << joined(problems, "\n");
    // A run is the clean one up to the call the fault is injected into, so with one thread every
    // fault lands; with more, a thread may make fewer calls of a kind than in the clean run.
    std::set<int> pids;
    for (const Call& c : trace_) pids.insert(c.pid);
    if (pids.size() == 1) {
        EXPECT_EQ(missed, 0u) << "faults that were not injected";
    }
    RecordProperty("runs", static_cast<int>(injections.size()));
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrix, ::testing::ValuesIn(scenes()), scene_name);

// ---------------------------------------------------------------------------------------------
// The guards: runs that must be refused (an output that is an input, or the other output, or
// something that is not a regular file; a private key over a file), with each call that reads a
// status or a directory failed in turn. A guard that cannot look refuses: every run fails with a
// message and changes nothing.

const char* const kLookCalls[] = {"newfstatat", "fstat",      "lstat",    "stat",
                                  "statx",      "getdents64", "readlink", "readlinkat"};

std::vector<Scene> refused_scenes() {
    const auto with = [](std::function<void(const TempDir&)> first, const std::string& line) {
        return [first, line](const TempDir& d) {
            first(d);
            must(sh(line, d.path().string()));
        };
    };
    const std::string bs = quoted(kBlocksieve);
    return {
        {"unpack_archive_is_image_cfg",
         with(images, "mkdir out && cp fw.img out/image.cfg"),
         {kFwpack, "-d", "out/image.cfg", "out"},
         {}},
        {"unpack_item_links_to_archive",
         with(images, "mkdir out && ln -s ../fw.img out/system.ROOTFS"),
         {kFwpack, "-d", "fw.img", "out"},
         {}},
        {"unpack_item_hard_link_of_archive",
         with(images, "mkdir out && ln fw.img out/settings.CONFIG"),
         {kFwpack, "-d", "fw.img", "out"},
         {}},
        {"pack_target_links_to_a_source",
         with(sources, "ln -s src/r.bin out.img"),
         {kFwpack, "-r", "image.cfg", "src/", "out.img"},
         {}},
        {"pack_target_is_the_configuration",
         with(sources, "ln image.cfg out.img"),
         {kFwpack, "-r", "image.cfg", "src/", "out.img"},
         {}},
        {"pack_target_is_a_named_pipe",
         with(sources, "mkfifo out.img"),
         {kFwpack, "-r", "image.cfg", "src/", "out.img"},
         {}},
        {"extract_output_links_to_archive",
         with(images, "ln -s fw.img x.out"),
         {kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"},
         {}},
        {"extract_standard_output_is_archive",
         images,
         {kFwpack, "-x", "fw.img", "ROOTFS", "system", "-"},
         {},
         Scene::plain,
         " >> fw.img"},
        {"sbom_output_links_to_the_image",
         with(images, "ln -s fw.img bom.json"),
         {kFwpack, "--sbom", "fw.img", "bom.json"},
         {}},
        {"apply_delta_output_is_the_base",
         with(images, quoted(kFwpack) + " --delta old.img fw.img d.delta && ln old.img new.img"),
         {kFwpack, "--apply-delta", "old.img", "d.delta", "new.img"},
         {}},
        {"keygen_private_key_exists",
         with([](const TempDir&) {}, "echo not a key > k.pem"),
         {kFwpack, "--keygen", "k.pem", "k.pub"},
         {}},
        {"blocksieve_list_is_the_raw_image",
         with(raw, "ln sys.img s.list"),
         {kBlocksieve, "sys.img", "s.dat", "s.list"},
         {}},
        {"blocksieve_outputs_are_one_file", with(raw, "mkdir d"), {kBlocksieve, "sys.img", "s.dat", "d/../s.dat"}, {}},
        {"blocksieve_outputs_are_one_existing_file",
         with(raw, "mkdir d && " + bs + " old.img s.dat s.list"),
         {kBlocksieve, "sys.img", "s.dat", "d/../s.dat"},
         {}},
        {"rebuild_image_is_the_data_file",
         with(raw, bs + " sys.img s.dat s.list && ln -s s.dat back.img"),
         {kBlocksieve, "--rebuild", "s.list", "s.dat", "back.img"},
         {}},
    };
}

class GuardFaults : public SceneTest {};

TEST_P(GuardFaults, EveryStatusOrListingThatFailsRefuses) {
    const auto refused = [this](const std::string& dir, const RunResult& r) {
        std::string problems;
        if (r.status == 0) problems += "the run was not refused\n";
        if (r.err.empty()) problems += "no message\n";
        if (!(snapshot(dir) == before_)) problems += "the scene changed\n";
        return problems;
    };
    const std::string dir = copy("refused");
    const std::vector<std::string> names(std::begin(kLookCalls), std::end(kLookCalls));
    const RunResult first = run_traced(dir, "-e trace=" + joined(names, ",") + " -o ../refused.trace");
    ASSERT_EQ(refused(dir, first), "") << first.err;
    const std::map<std::string, int> most =
        most_calls(parse_trace(read_file((work_.path() / "refused.trace").string())));
    ASSERT_FALSE(most.empty()) << "strace cannot trace here";
    std::vector<std::pair<std::string, std::string>> injections;
    for (const auto& [call, n] : most)
        for (int when = 1; when <= n; ++when)
            injections.emplace_back(call, "inject=" + call + ":error=EIO:when=" + std::to_string(when));
    size_t missed = 0;
    const std::vector<std::string> problems = run_injections(injections, refused, &missed);
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << injections.size() << " runs went wrong:\n"
                                  << joined(problems, "\n");
    EXPECT_EQ(missed, 0u) << "faults that were not injected";
}

INSTANTIATE_TEST_SUITE_P(Refusals, GuardFaults, ::testing::ValuesIn(refused_scenes()), scene_name);

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Permissions: the temporary file of a replacement is created with no more than the replaced
// file's mode (the umask may take more), and setting the exact mode is part of the create.

// -x of an item over x.out, a file of `mode`, with the umask `mask`, under strace with `options`.
RunResult extract_over(const TempDir& d, mode_t mode, const char* mask, const std::string& options) {
    images(d);
    write_file(d / "x.out", "older");
    if (chmod((d / "x.out").c_str(), mode) != 0) throw std::runtime_error("chmod failed");
    return sh(
        std::string("umask ") + mask + " && " + traced(options, {kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"}),
        d.path().string());
}

TEST(OutputModes, AReplacementIsNeverWiderThanTheFileItReplaces) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    TempDir d;
    const RunResult r = extract_over(d, 0600, "022", "-e trace=openat -o trace.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = read_file(d / "trace.txt");
    int created = 0;
    for (const Call& c : parse_trace(trace)) {
        if (c.name != "openat" || c.args.size() != 4 || !temporary_name(unquoted(c.args[1]))) continue;
        ++created;
        EXPECT_EQ(std::stoi(c.args[3], nullptr, 8) & ~0600, 0) << "created with mode " << c.args[3];
    }
    EXPECT_EQ(created, 1) << trace;
    struct stat st;
    ASSERT_EQ(stat((d / "x.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(OutputModes, AModeThatCannotBeSetFailsTheRun) {
    if (!have_program("strace")) GTEST_SKIP() << "strace is needed for this test";
    TempDir d;
    // The umask takes the group's write bit from the create: only fchmod can give it back.
    const RunResult r = extract_over(d, 0664, "027", "-o /dev/null -e trace=fchmod -e inject=fchmod:error=EPERM");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "cannot create output file x.out: Operation not permitted\n");
    EXPECT_TRUE(read_file(d / "x.out") == "older");
    struct stat st;
    ASSERT_EQ(stat((d / "x.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    for (const auto& e : fs::directory_iterator(d.path()))
        EXPECT_FALSE(temporary_name(e.path().filename().string())) << e.path();
}

// ---------------------------------------------------------------------------------------------
// A standard output that cannot be written fails every command, after what it has put in place.

TEST(StandardOutput, AFullStandardOutputFailsEveryCommand) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string output;  // put in place all the same, whole ("" for none)
    };
    const std::string fwErr = "cannot write the standard output: No space left on device\n";
    const std::string bsErr = "Cannot write the standard output: No space left on device\n";
    const std::vector<Case> cases = {
        {{kFwpack, "-c", "fw.img"}, 255, fwErr, ""},
        {{kFwpack, "-l", "fw.img"}, 255, fwErr, ""},
        {{kFwpack, "-v", "fw.img"}, 255, fwErr, ""},
        // Its lines come before any item: nothing is written.
        {{kFwpack, "-d", "fw.img", "out"}, 255, fwErr, ""},
        {{kFwpack, "-x", "fw.img", "ROOTFS", "system", "x.out"}, 255, fwErr, "x.out"},
        {{kFwpack, "-x", "fw.img", "ROOTFS", "system", "-"}, 255, fwErr, ""},
        {{kFwpack, "-r", "image.cfg", "src/", "new.img"}, 255, fwErr, ""},
        {{kFwpack, "--keygen", "k.pem", "k.pub"}, 255, fwErr, "k.pem"},
        // blocksieve's banner comes first: nothing is written.
        {{kBlocksieve, "sys.img", "s.dat", "s.list"}, 1, bsErr, ""},
        {{kBlocksieve, "--rebuild", "r.list", "r.dat", "back.img"}, 1, bsErr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args, " "));
        TempDir d;
        images(d);
        raw(d);
        must(run({kBlocksieve, "sys.img", "r.dat", "r.list"}, d.path().string()));
        fs::create_directory(d.path() / "out");
        std::vector<std::string> q;
        for (const std::string& a : c.args) q.push_back(quoted(a));
        const RunResult r = sh("exec " + joined(q, " ") + " > /dev/full", d.path().string());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (!c.output.empty()) {
            EXPECT_TRUE(file_exists(d / c.output));
        }
        for (const char* none : {"s.dat", "back.img", "new.img"}) EXPECT_FALSE(file_exists(d / none)) << none;
        EXPECT_TRUE(fs::is_empty(d.path() / "out"));
    }
}

}  // namespace
