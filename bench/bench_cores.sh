#!/usr/bin/env bash
# What digests cost when the cores share them: fwpack -r of the same page-cached files with every
# file in the verify list against every file in the normal list, in interleaved rounds:
#   (a) 8 files of 100 MiB                    (target: verified at most 1.15x unverified)
#   (b) 9 000 files of 1-4 KiB                (target: verified at most 1.3x unverified)
# and, for scale, one verified file of 800 MiB against the same unverified: a single file is
# bound by one SHA-1 stream, whatever the number of cores.
#
#   bench/bench_cores.sh [FWPACK]     (default build/fwpack; scratch under $BENCH_DIR, default /tmp)
#   ROUNDS=9 bench/bench_cores.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(bench_binary "${1:-}" "$here/../build/fwpack")
rounds=${ROUNDS:-9}
work=${BENCH_DIR:-/tmp}/fwpack-bench-cores
mkdir -p "$work/large" "$work/small" "$work/single"
cd "$work"

# One image.cfg listing FILES in LIST (NORMAL or VERIFY).
config() {  # LIST FILE...
  local list=$1
  shift
  printf '[LIST_NORMAL]\r\n'
  [ "$list" = VERIFY ] && printf '[LIST_VERIFY]\r\n'
  local i=0
  for f in "$@"; do
    printf 'file="%s"\t\tmain_type="DATA"\t\tsub_type="s%d"\r\n' "$f" $((i++))
  done
}

for i in $(seq 1 8); do
  [ -f "large/f$i.bin" ] && [ "$(stat -c %s "large/f$i.bin")" -eq $((100 << 20)) ] ||
    head -c $((100 << 20)) /dev/urandom > "large/f$i.bin"
done
if [ ! -f small/f8999.bin ]; then
  python3 - <<'PY'
import random
rng = random.Random(9000)
for i in range(9000):
    with open("small/f%d.bin" % i, "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
PY
fi
[ -f single/f.bin ] && [ "$(stat -c %s single/f.bin)" -eq $((800 << 20)) ] || cat large/*.bin > single/f.bin

(cd large && config NORMAL f{1..8}.bin > ../large-normal.cfg && config VERIFY f{1..8}.bin > ../large-verify.cfg)
(cd small && config NORMAL $(seq -f 'f%g.bin' 0 8999) > ../small-normal.cfg &&
  config VERIFY $(seq -f 'f%g.bin' 0 8999) > ../small-verify.cfg)
config NORMAL f.bin > single-normal.cfg
config VERIFY f.bin > single-verify.cfg
cat large/* single/* > /dev/null
find small -type f -exec cat {} + > /dev/null

for set in large small single; do
  for list in normal verify; do
    eval "run_${set}_$list() { \"\$fwpack\" -r $set-$list.cfg $set/ $set.img; }"
    eval "run_${set}_${list}_prep() { rm -f $set.img; }"
  done
done

# One untimed run of each first: the first runs after the files were made are slower.
for set in large small single; do
  for list in normal verify; do "run_${set}_${list}_prep"; "run_${set}_$list" > /dev/null; done
done

printf '%d rounds, page-cached, %d worker threads at most\n' "$rounds" "$(( $(nproc) - 1 < 8 ? $(nproc) - 1 : 8 ))"
bench_ratio "(a) 8 x 100 MiB, verified vs normal" "$rounds" run_large_verify run_large_normal
echo "    target: at most 1.15"
bench_ratio "(b) 9000 x 1-4 KiB, verified vs normal" "$rounds" run_small_verify run_small_normal
echo "    target: at most 1.3"
bench_ratio "one file of 800 MiB, verified vs normal" "$rounds" run_single_verify run_single_normal
echo "    (one SHA-1 stream: the limit)"
rm -f large.img small.img single.img
