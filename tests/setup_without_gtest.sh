#!/usr/bin/env bash
# The README's set-up command, run from a fresh copy of the tree on a machine without GoogleTest:
# GoogleTest is hidden in a private mount namespace (empty directories and files mounted over its
# headers, CMake files, libraries and sources), and the command must build the programs, say in
# one line that the tests are skipped, and pack and check the example.
# Usage: bash tests/setup_without_gtest.sh (skipped when no mount namespace may be made)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --hidden ]; then
  for namespace in "unshare -m" "unshare -r -m"; do
    if $namespace true 2>/dev/null; then
      exec $namespace bash "$0" --hidden
    fi
  done
  echo "set-up without GoogleTest: skipped (no private mount namespace may be made here: unshare -m)"
  exit 0
fi

source "$src/tests/fresh_copy.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
: >"$work/empty_file"
lib=/usr/lib/x86_64-linux-gnu
for d in /usr/include/gtest /usr/include/gmock "$lib/cmake/GTest" /usr/src/googletest /usr/src/gtest /usr/src/gmock; do
  if [ -d "$d" ]; then mount --bind "$work/empty" "$d"; fi
done
for f in "$lib"/libgtest* "$lib"/libgmock* "$lib"/pkgconfig/gtest* "$lib"/pkgconfig/gmock*; do
  if [ -f "$f" ]; then mount --bind "$work/empty_file" "$f"; fi
done
if [ -e /usr/include/gtest/gtest.h ] || [ -e "$lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "set-up without GoogleTest FAILED: GoogleTest is still visible"
  exit 1
fi

# The set-up command is the first line of the README's first code block.
setup=$(grep -m 1 '^    [^ ]' "$src/README.md" | sed 's/^    //')
case "$setup" in
*"scripts/deps.sh"*"cmake -S . -B build"*) ;;
*)
  echo "set-up without GoogleTest FAILED: the README's first command is not the set-up command: $setup"
  exit 1
  ;;
esac
fresh_copy "$src" "$work/copy"
status=0
(cd "$work/copy" && bash -c "$setup") >"$work/log" 2>&1 || status=$?
fail() {
  echo "set-up without GoogleTest FAILED: $1"
  echo "\$ $setup"
  tail -n 40 "$work/log"
  exit 1
}
[ "$status" -eq 0 ] || fail "the set-up command ended with status $status"
grep -q '^-- GoogleTest not found: the tests are skipped' "$work/log" || fail "no line says that the tests are skipped"
[ ! -e "$work/copy/build/unit_tests" ] || fail "the tests were built"
grep -q '^the image check ok!$' "$work/log" || fail "the example image was not checked"
echo "set-up without GoogleTest: the README's set-up command builds the programs and checks the example"
