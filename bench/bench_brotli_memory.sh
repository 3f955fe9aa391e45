#!/usr/bin/env bash
# Peak memory of blocksieve --brotli at every quality, against the brotli command compressing the
# same data file with the same window (`brotli -q Q -w 21`), on 4 MiB of text; and at the default
# quality on 32 MiB, which shows that the peak does not grow with the input. Each figure is the
# median of ROUNDS runs (peak resident set size, /usr/bin/time), the two commands interleaved.
# The budget is 16 MiB for the default quality (6); the plain run's peak is the program's own.
#
# Usage: bench/bench_brotli_memory.sh [BLOCKSIEVE_BINARY [ROUNDS]]
#   BLOCKSIEVE_BINARY  default ./build/blocksieve (nothing is built here)
#   ROUNDS             default 3
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"

BIN=$(bench_binary "${1:-}" ./build/blocksieve)
ROUNDS=${2:-3}
for tool in brotli /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (brotli, time, python3)" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/bench-brotli-memory.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# An image of one block with the ext4 magic, then MIB MiB of text: lines of words drawn from a
# vocabulary of 5000, the same for every run.
make_image() {
  python3 - "$1" "$2" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
lines, size = [], 0
while size < mib << 20:
    line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
    lines.append(line)
    size += len(line)
block = bytearray(4096)
block[0], block[1080], block[1081] = 1, 0x53, 0xEF
with open(path, "wb") as f:
    f.write(bytes(block) + "".join(lines).encode()[: mib << 20])
PY
  "$BIN" -q "$1" "${1%.img}.dat" "${1%.img}.list"
}
make_image text4.img 4
make_image text32.img 32

# Median peak RSS in KiB of ROUNDS runs of a command (an output named o.* is removed first).
peak() {
  local i all=()
  for ((i = 0; i < ROUNDS; i++)); do
    rm -f o.br o.list
    all+=("$(bench_peak_rss_kib "$@")")
  done
  bench_median "${all[@]}"
}

row() {  # QUALITY IMAGE
  local q=$1 img=$2 ours theirs
  ours=$(peak "$BIN" -q --brotli="$q" "$img" o.br o.list)
  brotli -d -c o.br | cmp -s - "${img%.img}.dat" || { echo "brotli -d of the data file differs (quality $q)" >&2; exit 1; }
  local size=$(stat -c %s o.br)
  theirs=$(peak brotli -q "$q" -w 21 -c "${img%.img}.dat")
  local theirSize=$(brotli -q "$q" -w 21 -c "${img%.img}.dat" | wc -c)
  printf '%-7s %-10s %9s %9s %7.2f %11s %11s\n' "$q" "$img" "$ours" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" "$size" "$theirSize"
}

echo "plain run (no --brotli), text4.img: $(peak "$BIN" -q text4.img o.dat o.list) KiB"
printf '%-7s %-10s %9s %9s %7s %11s %11s\n' quality image "peak KiB" "brotli's" ratio bytes "brotli's"
for q in 0 1 2 3 4 5 6 7 8 9 10 11; do row "$q" text4.img; done
row 6 text32.img
