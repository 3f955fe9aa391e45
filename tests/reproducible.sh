#!/usr/bin/env bash
# Two checkouts of one commit, at paths of different names and lengths, build the same fwpack and
# blocksieve and the same Debian packages, byte for byte; the packages' files carry the commit's
# time (SOURCE_DATE_EPOCH is unset, so cpack takes it from the last commit).
# Usage: bash tests/reproducible.sh [JOBS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-4}
source "$src/tests/fresh_copy.sh"
unset SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
epoch=1798146000 # any fixed time: both checkouts are of one commit
trees=("$work/a" "$work/second/checkout-with-a-longer-name")
for tree in "${trees[@]}"; do
  fresh_copy "$src" "$tree"
  git -C "$tree" init -q
  git -C "$tree" add -A
  GIT_AUTHOR_DATE="@$epoch +0000" GIT_COMMITTER_DATE="@$epoch +0000" git -C "$tree" \
    -c user.name=build -c user.email=build@example.invalid commit -q -m "one commit"
done

# Both built side by side, as the README builds the programs and the package.
build() {
  cmake -S "$1" -B "$1/build" -DFWPACK_BUILD_TESTS=OFF -DFWPACK_BUILD_BENCH=OFF &&
    cmake --build "$1/build" -j "$2" && (cd "$1/build" && cpack -G DEB)
}
pids=()
for tree in "${trees[@]}"; do
  build "$tree" $(((jobs + 1) / 2)) >"$tree.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "reproducible build FAILED: building ${trees[$i]}:"; tail -n 40 "${trees[$i]}.log"; exit 1; }
done

failed=0
a=${trees[0]}/build
b=${trees[1]}/build
for file in fwpack blocksieve fwpack-tools_*.deb libfwverify1_*.deb; do
  first=$(cd "$a" && ls $file)
  if ! cmp "$a/$first" "$b/$first"; then
    echo "reproducible build FAILED: $first differs between the two checkouts"
    strings -a "$a/$first" | grep -F "${trees[0]}" | head -n 5 || true
    failed=1
  fi
done
deb=$(ls "$a"/fwpack-tools_*.deb)
times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
if [ "$times" != "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]; then
  echo "reproducible build FAILED: the package's files carry the times $times, not the commit's"
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "reproducible build: two checkouts give the same programs and packages ($(basename "$deb"), libfwverify1)"
