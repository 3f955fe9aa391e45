#!/usr/bin/env bash
# What it costs that a reported success survives a power loss (every output flushed before its
# name, the directory after), against reference commands that make their files as durable, in
# interleaved rounds, medians:
#   fwpack -d of an image of 20 000 small items (1-4 KiB, page-cached), into an empty directory and
#     over the files of an earlier unpack, against tar -xf of the same files followed by sync -f of
#     the file system                                                   (target: at most 1.3x)
#   fwpack -r of the workload of bench_pack.sh (1 GiB, page-cached) to a new name, against the
#     same pack by BASELINE (an fwpack that did not flush new names) followed by sync of the image
#                                                                        (target: at most 1.1x)
#
#   bench/bench_durable.sh [FWPACK] [ITEMS]        (default build/fwpack, 20000; scratch under $BENCH_DIR)
#   BASELINE=/path/to/older/fwpack ROUNDS=9 bench/bench_durable.sh     (the -r part needs BASELINE)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(bench_binary "${1:-}" "$here/../build/fwpack")
items=${2:-20000}
rounds=${ROUNDS:-7}
work=${BENCH_DIR:-/tmp}/fwpack-bench-durable
mkdir -p "$work"
cd "$work"

# ---- -d against tar -xf && sync -f
if [ ! -f "set-$items/image.img" ]; then
  rm -rf "set-$items"
  mkdir -p "set-$items/src"
  python3 - "$items" "set-$items" <<'PY'
import os, random, sys
n, d = int(sys.argv[1]), sys.argv[2]
rng = random.Random(n)
lines = []
for i in range(n):
    name = "f%06d.bin" % i
    with open(os.path.join(d, "src", name), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
    lines.append('file="%s"\t\tmain_type="DATA"\t\tsub_type="s%06d"\r\n' % (name, i))
with open(os.path.join(d, "image.cfg"), "w", newline="") as f:
    f.write("[LIST_NORMAL]\r\n" + "".join(lines))
PY
  (cd "set-$items" && "$fwpack" -r image.cfg src/ image.img > /dev/null)
fi
cd "set-$items"
# tar extracts the very files -d writes: the item files and image.cfg.
if [ ! -f files.tar ]; then
  rm -rf unpacked && mkdir unpacked && "$fwpack" -d image.img unpacked > /dev/null
  tar -cf files.tar -C unpacked .
  rm -rf unpacked
fi
cat image.img files.tar > /dev/null

d_new() { "$fwpack" -d image.img out; }
d_new_prep() { rm -rf out && mkdir out; }
tar_new() { tar -xf files.tar -C tout && sync -f tout; }
tar_new_prep() { rm -rf tout && mkdir tout; }
# Over an earlier unpack: every file is replaced.
d_over() { "$fwpack" -d image.img over; }
d_over_prep() { [ -f over/image.cfg ] || { mkdir -p over && "$fwpack" -d image.img over > /dev/null; }; }
tar_over() { tar -xf files.tar -C tover && sync -f tover; }
tar_over_prep() { [ -f tover/image.cfg ] || { mkdir -p tover && tar -xf files.tar -C tover; }; }

echo "$items items of 1-4 KiB, page-cached, $rounds rounds, on $(df -T . | awk 'NR == 2 { print $2 }')"
bench_ratio "fwpack -d  vs  tar -xf && sync -f (new)" "$rounds" d_new tar_new
bench_ratio "fwpack -d  vs  tar -xf && sync -f (over)" "$rounds" d_over tar_over
echo "    target: at most 1.3"
cmp -s out/image.cfg tout/image.cfg || { echo "bench: -d and tar gave different image.cfg" >&2; exit 1; }
rm -rf out tout over tover
cd ..

# ---- -r against BASELINE -r && sync IMAGE
if [ -z "${BASELINE:-}" ]; then
  echo "fwpack -r: set BASELINE to an fwpack that does not flush new names to compare with"
  exit 0
fi
baseline=$(realpath "$BASELINE")
mkdir -p pack
cd pack
bench_pack_inputs 1
r_new() { "$fwpack" -r image.cfg src/ new.img; }
r_new_prep() { rm -f new.img; }
r_baseline() { "$baseline" -r image.cfg src/ base.img && sync base.img; }
r_baseline_prep() { rm -f base.img; }
bench_ratio "fwpack -r  vs  baseline -r && sync IMAGE" "$rounds" r_new r_baseline
echo "    target: at most 1.1"
cmp -s new.img base.img || { echo "bench: the two images differ" >&2; exit 1; }
rm -f new.img base.img
