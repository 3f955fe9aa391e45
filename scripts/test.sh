#!/usr/bin/env bash
# Checks the sources' style and layering; builds the tools twice, as released and with the address
# and undefined-behaviour sanitizers, and runs every test in both builds; builds two fresh checkouts
# and compares them, and runs the set-up command without GoogleTest; then builds the fuzz targets
# with clang and runs each briefly. Installs the Debian tools the tests use when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --test
export PATH="$PATH:/sbin:/usr/sbin"

jobs=$(nproc 2>/dev/null || echo 2)

# The sources are in the house style (.clang-format).
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --style=file --dry-run -Werror
# Each folder includes only the layers below it, and no includes loop (docs/architecture.md).
python3 tests/check_layers_test.py
python3 scripts/check_layers.py

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFWPACK_BUILD_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The build and the set-up as others meet them: two checkouts at two paths give the same programs
# and package; the README's set-up command works where GoogleTest is missing; the package scripts
# wait for another apt-get.
bash tests/reproducible.sh "$jobs"
bash tests/setup_without_gtest.sh
bash tests/apt_lock_test.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWPACK_SANITIZE=ON -DFWPACK_BUILD_TESTS=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The verifier library with its other crypto backend, Mbed TLS, and fwverify linked statically as
# a device build links it: the library, fwverify and their tests (and what installing them needs).
cmake -S . -B build-mbedtls -DCMAKE_BUILD_TYPE=Release -DFWVERIFY_CRYPTO=mbedtls -DFWVERIFY_STATIC=ON \
  -DFWPACK_BUILD_TESTS=ON -DFWPACK_BUILD_BENCH=OFF
cmake --build build-mbedtls -j "$jobs" --target fwverify_tests blocksieve gzipped_docs fwverify_gzipped_docs fwverify_shared
ctest --test-dir build-mbedtls --output-on-failure -j "$jobs" -L fwverify

# Fuzz smoke run: every libFuzzer target for a few seconds on a copy of its seed corpus (the
# committed corpus stays as it is), in parallel. The long runs are done by hand, outside CI.
fuzz_ok() {
  command -v clang++ >/dev/null 2>&1 &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null >/dev/null 2>&1
}
if ! fuzz_ok; then
  echo "installing clang and its fuzzer runtime"
  source scripts/apt.sh
  apt_get update
  apt_get install -y clang libclang-rt-14-dev
fi
fuzz_start=$(date +%s)
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWPACK_FUZZ=ON \
  -DFWPACK_BUILD_TESTS=OFF -DFWPACK_BUILD_BENCH=OFF
cmake --build build-fuzz --target fuzz_targets -j "$jobs"
fuzz_scratch=$(mktemp -d)
trap 'rm -rf "$fuzz_scratch"' EXIT
fuzz_pids=()
fuzz_names=()
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  mkdir -p "$fuzz_scratch/$target/corpus" "$fuzz_scratch/$target/artifacts"
  cp "$corpus"* "$fuzz_scratch/$target/corpus/"
  "build-fuzz/$target" -max_total_time=5 -timeout=10 -max_len=16384 -dict="fuzz/$target.dict" \
    -artifact_prefix="$fuzz_scratch/$target/artifacts/" "$fuzz_scratch/$target/corpus" \
    >"$fuzz_scratch/$target/log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_names+=("$target")
done
fuzz_failed=0
for i in "${!fuzz_pids[@]}"; do
  target=${fuzz_names[$i]}
  if wait "${fuzz_pids[$i]}"; then
    echo "fuzz $target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$fuzz_scratch/$target/log" | tail -1)"
  else
    echo "fuzz $target FAILED:"
    tail -n 60 "$fuzz_scratch/$target/log"
    mkdir -p build-fuzz/artifacts
    cp "$fuzz_scratch/$target/artifacts/"* build-fuzz/artifacts/ 2>/dev/null || true
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ] || { echo "a fuzz target failed; its inputs are in build-fuzz/artifacts/"; exit 1; }
echo "fuzz smoke run: $(( $(date +%s) - fuzz_start )) s, build included"

echo "all tests passed"
