// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The progress line: a single line rewritten in place with a carriage return, throttled to a few
// updates a second and written with one write() each, so threads never interleave within it.
#include "base/progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/report.h"
#include "base/text.h"

namespace {

constexpr int64_t kDelayNs = 1'000'000'000;  // nothing is shown for runs shorter than this
constexpr int64_t kPeriodNs = 250'000'000;   // between updates
constexpr size_t kItemWidth = 40;            // an item name longer than this shows its end

struct State {
    int64_t delayNs = kDelayNs;
    std::atomic<bool> active{false};
    std::atomic<bool> shown{false};
    std::atomic<uint64_t> done{0};
    std::atomic<int64_t> nextUpdate{0};
    uint64_t total = 0;
    int64_t startNs = 0;
    const char* what = "";
    std::mutex itemMutex;  // the item is set by one thread while another may render
    std::string item;      // shown form
};
State g;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Formats a byte count with a binary unit.
void human(char* out, size_t n, double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    std::snprintf(out, n, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
}

void render(int64_t now) {
    const uint64_t done = g.done.load(std::memory_order_relaxed);
    const double seconds = static_cast<double>(now - g.startNs) / 1e9;
    char d[32], t[32], r[32], line[256];
    human(d, sizeof d, static_cast<double>(done));
    human(t, sizeof t, static_cast<double>(g.total));
    human(r, sizeof r, seconds > 0 ? static_cast<double>(done) / seconds : 0);
    const uint64_t pct = g.total ? done * 100 / g.total : 100;
    int n;
    {
        std::lock_guard<std::mutex> lock(g.itemMutex);
        n = std::snprintf(line, sizeof line, "\r%s%s%s: %s of %s (%u%%), %s/s\033[K", g.what, g.item.empty() ? "" : " ",
                          g.item.c_str(), d, t, static_cast<unsigned>(pct > 100 ? 100 : pct), r);
    }
    if (n > 0) {
        ssize_t w =
            write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        (void)w;
        g.shown.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

void progress_start(const char* what, uint64_t total) {
    if (quiet() || !isatty(STDERR_FILENO)) return;
    g.what = what;
    g.total = total;
    {
        std::lock_guard<std::mutex> lock(g.itemMutex);
        g.item.clear();
    }
    g.done.store(0, std::memory_order_relaxed);
    g.startNs = now_ns();
    g.nextUpdate.store(g.startNs + g.delayNs, std::memory_order_relaxed);
    g.active.store(true, std::memory_order_release);
}

void progress_set_delay(int64_t nanoseconds) { g.delayNs = nanoseconds; }

void progress_item(std::string_view name) {
    if (!g.active.load(std::memory_order_acquire)) return;
    if (name.size() > kItemWidth) name = name.substr(name.size() - kItemWidth);
    std::string text = shown(name);
    std::lock_guard<std::mutex> lock(g.itemMutex);
    g.item.swap(text);
}

void progress_add(uint64_t bytes) {
    if (!g.active.load(std::memory_order_acquire)) return;
    g.done.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t now = now_ns();
    int64_t next = g.nextUpdate.load(std::memory_order_relaxed);
    if (now < next) return;
    // One thread wins the update; the others go on.
    if (g.nextUpdate.compare_exchange_strong(next, now + kPeriodNs, std::memory_order_relaxed)) render(now);
}

void progress_clear() {
    if (!g.shown.exchange(false, std::memory_order_relaxed)) return;
    ssize_t w = write(STDERR_FILENO, "\r\033[K", 4);
    (void)w;
}

void progress_finish() {
    if (!g.active.exchange(false, std::memory_order_acq_rel)) return;
    progress_clear();
}
