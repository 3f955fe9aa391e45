// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// SHA-1 throughput: the portable kernel, the dispatched streaming interface (SHA-NI where the CPU
// has it), zero runs, and OpenSSL's SHA1 as the yardstick, all on the same 64 MiB buffer.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/sha1.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kSize);
        std::mt19937_64 rng(2024);
        for (size_t i = 0; i < b.size(); i += 8) {
            uint64_t v = rng();
            for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        return b;
    }();
    return buf;
}

void BM_Sha1Portable(benchmark::State& state) {
    const auto& buf = buffer();
    for (auto _ : state) {
        uint32_t s[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        sha1_blocks_portable(s, buf.data(), buf.size() / 64);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Sha1Update(benchmark::State& state) {
    const auto& buf = buffer();
    state.SetLabel(sha1_kernel_name());
    for (auto _ : state) {
        sha1_context ctx;
        uint8_t digest[20];
        sha1_starts(&ctx);
        sha1_update(&ctx, buf.data(), static_cast<int32_t>(buf.size()));
        sha1_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Sha1UpdateZeros(benchmark::State& state) {
    state.SetLabel(sha1_kernel_name());
    for (auto _ : state) {
        sha1_context ctx;
        uint8_t digest[20];
        sha1_starts(&ctx);
        sha1_update_zeros(&ctx, kSize);
        sha1_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OpenSslSha1(benchmark::State& state) {
    const auto& buf = buffer();
    for (auto _ : state) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(buf.data(), buf.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

}  // namespace

BENCHMARK(BM_Sha1Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Update)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1UpdateZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
