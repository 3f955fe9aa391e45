#!/usr/bin/env bash
# Builds the tools twice, as released and with the address and undefined-behaviour sanitizers, and
# runs every test in both builds. Installs the Debian tools the tests use when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v mke2fs >/dev/null 2>&1 || [ -x /sbin/mke2fs ] || missing+=(e2fsprogs)
command -v img2simg >/dev/null 2>&1 || missing+=(android-sdk-libsparse-utils)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
export PATH="$PATH:/sbin:/usr/sbin"

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWPACK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "all tests passed"
