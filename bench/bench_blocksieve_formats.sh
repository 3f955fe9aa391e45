#!/usr/bin/env bash
# Benchmark of blocksieve's sparse input, --rebuild and --brotli against the commands that do the
# same amount of plain work, in interleaved rounds (bench/lib.sh), on one mke2fs image:
#   (a) sparse input: blocksieve SPARSE / `cat SPARSE > copy`                    (target <= 1.2)
#   (b) rebuild: blocksieve --rebuild LIST DATA / `cp DATA copy`                 (target <= 1.2)
#   (c) rebuild of the same data into an image 16 times larger / (b)'s rebuild   (about 1: the cost
#       follows the data, not the image's size)
#   (d) --brotli (quality 6) / `brotli -q 6` of the plain data file              (target <= 1.1)
#   (e) peak resident set size of every mode                                     (target < 16 MiB
#       plus the run table)
#
# Usage: bench/bench_blocksieve_formats.sh [BLOCKSIEVE_BINARY [SCRATCH_DIR [ROUNDS]]]
#   BLOCKSIEVE_BINARY  default ./build/blocksieve (nothing is built here)
#   SCRATCH_DIR        where the inputs and outputs go (about 3 GiB); default a fresh directory
#                      under /tmp, removed at the end
#   ROUNDS             default 5
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"

BIN=$(bench_binary "${1:-}" ./build/blocksieve)
ROUNDS=${3:-5}
export PATH="$PATH:/sbin:/usr/sbin"
for tool in mke2fs img2simg brotli /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (e2fsprogs, android-sdk-libsparse-utils, brotli, time)" >&2; exit 1; }
done

if [[ -n ${2:-} ]]; then
  mkdir -p "$2"
  WORK=$(mktemp -d "$2/bench-blocksieve-formats.XXXXXX")
else
  WORK=$(mktemp -d /tmp/bench-blocksieve-formats.XXXXXX)
fi
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

echo "making inputs in $WORK ..."
# A file tree of 384 MiB: random files of many sizes (incompressible) and text (compressible), so
# that img2simg makes RAW, FILL and DONT_CARE chunks and brotli has work of both kinds.
mkdir -p tree/bin tree/text
for ((i = 0; i < 48; i++)); do head -c $(((i % 12 + 1) * 700 * 1024)) /dev/urandom >"tree/bin/f$i"; done
head -c $((96 * 1024 * 1024)) /dev/urandom | base64 >tree/text/big.txt
head -c $((48 * 1024 * 1024)) /dev/urandom | od -An -tx2 -w32 >tree/text/dump.txt
mke2fs -q -F -t ext4 -b 4096 -d tree sys.img 1G
rm -rf tree
img2simg sys.img sys.simg
"$BIN" sys.img sys.dat sys.list >/dev/null
# The same blocks in an image 16 times the size: only the erase range differs.
total=$(sed -n 3p sys.list | cut -d, -f3)
sed "3s/.*/erase 2,0,$((total * 16))/" sys.list >big.list
# A data file for brotli: the text and part of the random data (96 MiB).
head -c $((96 * 1024 * 1024)) sys.dat >br.dat
"$BIN" --brotli sys.img br-check.br br-check.list >/dev/null
brotli -d -c br-check.br | cmp -s - sys.dat || { echo "brotli -d of the --brotli data file differs" >&2; exit 1; }
echo "sys.img: $(($(stat -c %s sys.img) >> 20)) MiB, data $(($(stat -c %s sys.dat) >> 20)) MiB," \
  "sparse file $(($(stat -c %s sys.simg) >> 20)) MiB, runs $(($(sed -n 4p sys.list | cut -d' ' -f2 | cut -d, -f1) / 2))"
# An image for --brotli whose data file is br.dat: br.dat's blocks after a block with the magic.
{ head -c 4096 sys.img; cat br.dat; } >br.img
"$BIN" br.img br.plain br.list >/dev/null
cat sys.img sys.simg sys.dat br.img br.plain >/dev/null  # warm the page cache

sieve_sparse() { "$BIN" sys.simg o.dat o.list; }
sieve_sparse_prep() { rm -f o.dat o.list; }
cat_sparse() { cat sys.simg >copy; }
cat_sparse_prep() { rm -f copy; }
rebuild() { "$BIN" --rebuild sys.list sys.dat r.img; }
rebuild_prep() { rm -f r.img; }
rebuild_big() { "$BIN" --rebuild big.list sys.dat r.img; }
rebuild_big_prep() { rm -f r.img; }
cp_data() { cp sys.dat copy; }
cp_data_prep() { rm -f copy; }
sieve_brotli() { "$BIN" --brotli=6 br.img o.dat.br o.list; }
sieve_brotli_prep() { rm -f o.dat.br o.list; }
brotli_q6() { brotli -q 6 -c br.plain >copy.br; }
brotli_q6_prep() { rm -f copy.br; }

echo
bench_ratio "(a) sparse input / cat" "$ROUNDS" sieve_sparse cat_sparse
bench_ratio "(b) --rebuild / cp of the data file" "$ROUNDS" rebuild cp_data
bench_ratio "(c) --rebuild, 16x image / 1x image" "$ROUNDS" rebuild_big rebuild
bench_ratio "(d) --brotli / brotli -q 6" "$ROUNDS" sieve_brotli brotli_q6
echo
echo "(e) peak RSS in KiB (target < 16384 + run table; $(($(sed -n 4p sys.list | cut -d' ' -f2 | cut -d, -f1) / 2)) runs):"
rm -f o.dat o.list r.img o.dat.br
printf '    raw image          %s\n' "$(bench_peak_rss_kib "$BIN" sys.img o.dat o.list)"
printf '    sparse image       %s\n' "$(bench_peak_rss_kib "$BIN" sys.simg o.dat o.list)"
printf '    --brotli           %s\n' "$(bench_peak_rss_kib "$BIN" --brotli br.img o.dat.br o.list)"
printf '    --rebuild          %s\n' "$(bench_peak_rss_kib "$BIN" --rebuild sys.list sys.dat r.img)"
printf '    --rebuild of .br   %s\n' "$(bench_peak_rss_kib "$BIN" --rebuild br.list o.dat.br r2.img)"
