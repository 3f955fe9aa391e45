// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fwtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Directories a test made read-only must be writable again before they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("short write to " + path);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

static void drain(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input) {
    RunResult r;
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program path is resolved before any chdir, so relative test paths keep working.
    std::string prog = argv.at(0);
    if (prog.find('/') != std::string::npos && prog[0] != '/') prog = fs::absolute(prog).string();

    pid_t pid = 0;
    int rc = prog.find('/') != std::string::npos ? posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ)
                                                 : posix_spawnp(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        close(inPipe[1]);
        throw std::runtime_error("cannot start " + prog + ": " + std::strerror(rc));
    }
    // Inputs in these tests are small, well below a pipe's capacity.
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0) { /* reader gone */
    }
    close(inPipe[1]);

    drain(outPipe[0], errPipe[0], r.out, r.err);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

RunResult sh(const std::string& line, const std::string& cwd) { return run({"/bin/sh", "-c", line}, cwd); }

bool have_program(const std::string& name) { return sh("command -v " + name + " >/dev/null 2>&1").status == 0; }

std::string asan_options_for_tracing() {
    const char* asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? asan + std::string(":") : "") + "detect_leaks=0";
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int outFd, int errFd,
            const std::function<void()>& setup, const std::vector<std::string>& env) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.push_back(*e);
    for (const auto& e : env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(envText, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
        envText.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setup) setup();
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid, int seconds, bool* timedOut) {
    *timedOut = false;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (n == 0) {
            *timedOut = true;
            kill(pid, SIGKILL);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

namespace {

constexpr int kReportFd = 100;  // strace's report, in the child and in strace
const char kStopped[] = "--- stopped by SIGSTOP ---";

}  // namespace

HeldProgram::HeldProgram(const std::vector<std::string>& argv, const std::string& cwd, const HoldPoint& at, int outFd,
                         int errFd, const std::function<void()>& setup) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Only failed calls and the stop are reported, so strace never waits for this process to read.
    const std::string reportPath = "/dev/fd/" + std::to_string(kReportFd);
    std::vector<std::string> traced = {"/usr/bin/env", "strace", "-D", "-qq", "-o", reportPath};
    if (!at.path.empty()) traced.insert(traced.end(), {"-P", at.path});
    const std::string inject = "inject=" + at.call + ":signal=SIGSTOP:when=" + std::to_string(at.when);
    traced.insert(traced.end(),
                  {"-e", "trace=" + at.call, "-e", "status=failed", "-e", "signal=SIGSTOP", "-e", inject, "--"});
    traced.insert(traced.end(), argv.begin(), argv.end());
    const int reportEnd = report[1];
    const auto withReport = [&] {
        if (dup2(reportEnd, kReportFd) < 0) _exit(126);
        if (setup) setup();
    };
    pid_ = spawn(traced, cwd, outFd, errFd, withReport, {asan_options_for_tracing()});
    close(report[1]);
    report_ = report[0];
    // The report, line by line, up to the stop (or its end: the program ended first).
    std::string text;
    char buf[4096];
    while (text.find(kStopped) == std::string::npos) {
        const ssize_t n = read(report_, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    held_ = text.find(kStopped) != std::string::npos;
}

HeldProgram::~HeldProgram() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        wait();
    }
    close(report_);
}

void HeldProgram::go_on() const { kill(pid_, SIGCONT); }

int HeldProgram::wait() {
    if (!ended_) {
        status_ = wait_for(pid_, 60, &timedOut_);
        ended_ = true;
    }
    return status_;
}

std::string fwpack_usage(const std::string& self) {
    const std::string s = "\n  " + self + " ";
    return self + " usage:\n\n  # pack files in directory to the archive" + s +
           "-r <config file> <src dir> <target file> \n  # unpack files in directory to the archive" + s +
           "-d <archive> [out dir] \n  # check the image    " + s + "-c <archive>  \n" +
           "  # list the items of the archive (--json: as one JSON document)" + s +
           "-l <archive> [--sig <sigfile>] [--key <public key>]... [--json]\n" +
           "  # check the image and every digest record in it; with --key, its signatures too" + s +
           "-v <archive> [--key <public key>]... [--sig <sigfile>] [--all] [--compatible <board>]\n"
           "       [--min-version <n>] [--threshold <k>] [--json]\n" +
           "  # extract one item, by its types or its entry id, checked first, to out (-: standard output)" + s +
           "-x <archive> <main type> <sub type> [out]" + s + "-x <archive> --id <n> [out]\n" +
           "  # sign the image into its signature file (<archive>.sig unless named; - for standard output)" + s +
           "--sign <archive> <private key> [sigfile] [--attr <name>=<value>]...\n" +
           "  # print the bytes a signature signs: the manifest of the image" + s +
           "--sign-input <archive> [--attr <name>=<value>]...\n" +
           "  # check a signature of those bytes, made elsewhere, and add it to the signature file" + s +
           "--attach-sig <archive> <signature> <public key> [sigfile] [--attr <name>=<value>]...\n" +
           "  # check the image against its signature file under the trusted keys" + s +
           "--verify-sig <archive> <public key>... [--sig <sigfile>] [--all] [--compatible <board>]\n"
           "       [--min-version <n>] [--threshold <k>] [--json]\n" +
           "  # make a delta of the new image against the base image, and the new image from it" + s +
           "--delta <base image> <new image> <delta> [--memory <MiB>]" + s +
           "--apply-delta <base image> <delta> <new image> [--memory <MiB>]\n" +
           "  # write a bill of materials of the image (CycloneDX, or SPDX) to out (-: standard output)" + s +
           "--sbom <archive> [--format cyclonedx|spdx] [--sig <sigfile>] [--key <public key>]... [out]\n" +
           "  # make a key pair (ed25519 unless named)" + s +
           "--keygen [ed25519|ecdsa-p256|rsa-3072] <private key> <public key>\n" +
           "  # print this help (-h does too), or the version" + s + "--help" + s + "--version\n";
}

}  // namespace testutil
