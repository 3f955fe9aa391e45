// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// Throughput of each image checksum kernel beside zlib's crc32 on the same in-memory buffer:
// 64 MiB (beyond the caches, so bound by memory reads) and 1 MiB (the read block of the file
// checksum, cache resident). The machines are shared, so run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving and compare ratios.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/crc32.h"

namespace {

const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(64u << 20);
        std::mt19937_64 gen(42);
        for (auto& c : b) c = static_cast<unsigned char>(gen());
        return b;
    }();
    return buf;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
    const auto& buf = buffer();
    const auto len = static_cast<size_t>(state.range(0));
    uint32_t sink = 0;
    for (auto _ : state) {
        sink ^= fn(buf.data(), len);
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

using Kernel = uint32_t (*)(uint32_t, const void*, size_t);

void BM_kernel(benchmark::State& state, Kernel k, bool available) {
    if (!available) {
        state.SkipWithError("this CPU cannot run the kernel");
        return;
    }
    run(state, [k](const unsigned char* p, size_t n) { return k(CRC_INIT, p, n); });
}

void BM_zlib(benchmark::State& state) {
    run(state,
        [](const unsigned char* p, size_t n) { return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n))); });
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_zlib)->Apply(sizes);
BENCHMARK_CAPTURE(BM_kernel, bytewise, crc32_bytewise, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_kernel, slice16, crc32_slice16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_kernel, pclmul, crc32_pclmul, crc32_have_pclmul())->Apply(sizes);
BENCHMARK_CAPTURE(BM_kernel, vpclmul, crc32_vpclmul, crc32_have_vpclmul())->Apply(sizes);
BENCHMARK_CAPTURE(BM_kernel, dispatched, crc32, true)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
