#!/usr/bin/env bash
# Benchmark of blocksieve against plain copying, in interleaved rounds (the machines' speed drifts,
# so only ratios taken within one round are compared):
#   (a) a dense 1 GiB image: blocksieve time / `cp IMAGE copy` time            (target <= 1.1)
#   (b) an 8 GiB image holding 512 MiB of data / a dense 512 MiB image         (target <= 1.3)
#   (c) blocksieve's peak resident set size                                    (target <= 8 MiB
#       plus the run table, which is one entry for these images)
#
# Usage: bench/bench_blocksieve.sh [BLOCKSIEVE_BINARY [SCRATCH_DIR [ROUNDS]]]
#   BLOCKSIEVE_BINARY  default ./build/blocksieve (nothing is built here)
#   SCRATCH_DIR        where the inputs and outputs go (about 3.5 GiB on disk); default a fresh
#                      directory under /tmp, removed at the end
#   ROUNDS             default 7
set -euo pipefail

BIN=${1:-./build/blocksieve}
ROUNDS=${3:-7}
[[ -x $BIN ]] || { echo "no blocksieve binary at $BIN (build it first, or pass its path)" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (Debian package: time)" >&2; exit 1; }

if [[ -n ${2:-} ]]; then
    mkdir -p "$2"
    WORK=$(mktemp -d "$2/bench-blocksieve.XXXXXX")
else
    WORK=$(mktemp -d /tmp/bench-blocksieve.XXXXXX)
fi
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

MiB=$((1024 * 1024))

# An image of random data with the ext4 magic in place, so that blocksieve accepts it.
make_dense() {  # NAME SIZE_MIB
    head -c $(($2 * MiB)) /dev/urandom >"$1"
    printf '\x53\xef' | dd of="$1" bs=1 seek=1080 conv=notrunc status=none
}

echo "making inputs in $WORK ..."
make_dense dense1g.img 1024
make_dense dense512.img 512
# The 512 MiB of dense512.img spread over 8 GiB as 64 extents of 8 MiB, one every 128 MiB.
for ((i = 0; i < 64; i++)); do
    dd if=dense512.img of=sparse8g.img bs=8M count=1 skip=$i seek=$((i * 16)) conv=notrunc status=none
done
truncate -s 8G sparse8g.img
echo "sparse8g.img: $(du -m sparse8g.img | cut -f1) MiB on disk of $(($(stat -c %s sparse8g.img) / MiB)) MiB"
cat dense1g.img dense512.img sparse8g.img >/dev/null  # warm the page cache

# Runs a command under /usr/bin/time; prints "MICROSECONDS PEAK_RSS_KB".
timed() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f %M -o rss.txt "$@" >/dev/null
    end=$(date +%s%N)
    echo "$(((end - start) / 1000)) $(tail -n1 rss.txt)"
}

# Each timed run starts with its outputs gone, no dirty pages waiting for writeback and the file
# system's discards of the removed blocks given time to settle.
fresh() { rm -f out.dat out.list copy.img; sync; sleep 0.3; }

sieve_1g() { fresh; timed "$BIN" dense1g.img out.dat out.list; }
cp_1g() { fresh; timed cp dense1g.img copy.img; }
sieve_8g() { fresh; timed "$BIN" sparse8g.img out.dat out.list; }
sieve_512() { fresh; timed "$BIN" dense512.img out.dat out.list; }

# Sanity: both images of 512 MiB of data give the same data file.
"$BIN" sparse8g.img s.dat s.list >/dev/null
"$BIN" dense512.img d.dat d.list >/dev/null
cmp -s s.dat d.dat || { echo "data files of the sparse and the dense image differ" >&2; exit 1; }
rm -f s.dat s.list d.dat d.list

ratios_a=() ratios_b=() peak=0
printf '%-6s %12s %12s %8s   %12s %12s %8s\n' round sieve1g_us cp1g_us a sieve8g_us sieve512_us b
for ((r = 1; r <= ROUNDS; r++)); do
    # Alternate the order within a pair from round to round.
    if ((r % 2)); then
        read -r s1 m1 < <(sieve_1g); read -r c1 _ < <(cp_1g)
        read -r s8 m8 < <(sieve_8g); read -r s5 m5 < <(sieve_512)
    else
        read -r c1 _ < <(cp_1g); read -r s1 m1 < <(sieve_1g)
        read -r s5 m5 < <(sieve_512); read -r s8 m8 < <(sieve_8g)
    fi
    a=$(awk -v x="$s1" -v y="$c1" 'BEGIN { printf "%.3f", x / y }')
    b=$(awk -v x="$s8" -v y="$s5" 'BEGIN { printf "%.3f", x / y }')
    ratios_a+=("$a") ratios_b+=("$b")
    for m in $m1 $m8 $m5; do ((m > peak)) && peak=$m; done
    printf '%-6s %12s %12s %8s   %12s %12s %8s\n' "$r" "$s1" "$c1" "$a" "$s8" "$s5" "$b"
done
fresh

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
echo "(a) dense 1 GiB, blocksieve / cp:                 median $(median "${ratios_a[@]}")  (target <= 1.1)"
echo "(b) 8 GiB holding 512 MiB / dense 512 MiB:        median $(median "${ratios_b[@]}")  (target <= 1.3)"
echo "(c) blocksieve peak RSS:                          ${peak} KiB  (target <= 8192 KiB + run table)"
