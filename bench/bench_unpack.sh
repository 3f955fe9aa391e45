#!/usr/bin/env bash
# Unpack speed: time of `fwpack -d IMAGE DIR` against `cat IMAGE > /dev/null` followed by
# `cp IMAGE copy` (the image check's read plus one copy of the data), on a page-cached image,
# in interleaved rounds of one run; prints the median ratio and fwpack's peak RSS.
#
#   bash bench/bench_unpack.sh [FWPACK]      (default ./build/fwpack)
#   SIZE_MIB=1024 ROUNDS=5 WORK=/some/dir bash bench/bench_unpack.sh
#
# Targets on the development machine: ratio at most 1.2, peak RSS at most 8 MiB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fwpack=$(realpath "${1:-./build/fwpack}")
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}
[ -x "$fwpack" ] || { echo "no fwpack program at $fwpack" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/bench-unpack-XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/image.img

python3 "$here/make_image.py" "$image" "$size_mib"
"$fwpack" -c "$image" >/dev/null        # sound, and now in the page cache
cat "$image" >/dev/null

now() { date +%s.%N; }
clean() { rm -rf "$work/out" "$work/copy"; sync; }

fw_times=() base_times=() ratios=() peak=0
for ((r = 1; r <= rounds; ++r)); do
  # Alternate which side goes first, so that drift on a shared machine falls on both.
  for side in $( ((r % 2)) && echo "fw base" || echo "base fw"); do
    clean
    if [ "$side" = fw ]; then
      mkdir "$work/out"
      t0=$(now)
      /usr/bin/time -f %M -o "$work/rss" "$fwpack" -d "$image" "$work/out" >/dev/null
      t1=$(now)
      fw=$(echo "$t1 - $t0" | bc -l)
      rss=$(tail -n 1 "$work/rss")
      ((rss > peak)) && peak=$rss
    else
      t0=$(now)
      cat "$image" >/dev/null
      cp "$image" "$work/copy"
      t1=$(now)
      base=$(echo "$t1 - $t0" | bc -l)
    fi
  done
  fw_times+=("$fw")
  base_times+=("$base")
  ratios+=("$(echo "$fw / $base" | bc -l)")
  printf 'round %d: fwpack -d %.3f s, cat+cp %.3f s, ratio %.3f\n' "$r" "$fw" "$base" "${ratios[-1]}"
done
clean

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bytes=$(stat -c %s "$image")
fw_med=$(median "${fw_times[@]}")
printf 'image %d bytes (%.0f MiB), %d rounds\n' "$bytes" "$(echo "$bytes / 1048576" | bc -l)" "$rounds"
printf 'median fwpack -d %.3f s (%.0f MiB/s), median cat+cp %.3f s\n' "$fw_med" \
  "$(echo "$bytes / 1048576 / $fw_med" | bc -l)" "$(median "${base_times[@]}")"
printf 'median ratio fwpack -d / (cat + cp): %.3f (target <= 1.2)\n' "$(median "${ratios[@]}")"
printf 'fwpack peak RSS: %d KiB (target <= 8192 KiB)\n' "$peak"
