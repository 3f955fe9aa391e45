#!/usr/bin/env bash
# Line coverage of the tools' sources reached by the fuzz targets' corpora:
#   bash fuzz/coverage.sh [CORPUS_ROOT]
# CORPUS_ROOT holds one directory per target (fuzz_cfg/, fuzz_image/, ...); the committed seed
# corpora by default. Builds the targets with clang's source coverage in build-fuzz-cov/, runs
# each corpus once and prints the per-file report for fwpack/ and blocksieve/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-fuzz/corpus}
out=build-fuzz-cov
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWPACK_FUZZ=ON \
  -DFWPACK_BUILD_TESTS=OFF -DFWPACK_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$out" --target fuzz_targets -j "$(nproc)" >/dev/null
rm -f "$out"/*.profraw
objects=()
for dir in "$root"/*/; do
  target=$(basename "$dir")
  [ -x "$out/$target" ] || continue
  LLVM_PROFILE_FILE="$out/$target.profraw" "$out/$target" -runs=0 "$dir" 2>&1 | grep -E 'INITED' || true
  objects+=(-object "$out/$target")
done
llvm-profdata merge -sparse "$out"/*.profraw -o "$out/all.profdata"
# The first binary is named plainly, the others with -object.
llvm-cov report "${objects[@]:1}" -instr-profile="$out/all.profdata" "$PWD/fwpack" "$PWD/blocksieve"
