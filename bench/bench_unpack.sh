#!/usr/bin/env bash
# Unpack speed: `fwpack -d IMAGE DIR` against `cp IMAGE copy` (one read of the image, which -d
# checks and copies from in the same pass, and one copy of the data), on a page-cached image packed by fwpack -r
# (1 GiB by default: a kernel, a root file system of random bytes, a small verified item), in
# interleaved rounds; prints the medians, their ratio and fwpack -d's peak RSS. Output directories
# are removed between runs, outside the timed span.
#
#   bench/bench_unpack.sh [FWPACK] [SIZE_MIB]      (default build/fwpack, 1024; scratch under $BENCH_DIR)
#   ROUNDS=7 bench/bench_unpack.sh
#
# Targets: ratio at most 1.1, peak RSS at most 8 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
size_mib=${2:-1024}
rounds=${ROUNDS:-7}
[ -x "$fwpack" ] || { echo "no fwpack program at $fwpack" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
work=${BENCH_DIR:-/tmp}/fwpack-bench-unpack
mkdir -p "$work/src"
cd "$work"

make_source() {  # NAME BYTES
  if [ ! -f "src/$1" ] || [ "$(stat -c %s "src/$1")" -ne "$2" ]; then head -c "$2" /dev/urandom > "src/$1"; fi
}
kernel=$((5 * 1048576 + 3))
make_source boot.img "$kernel"
make_source rootfs.img $(((size_mib << 20) - kernel - 1000 - 48 - 1024))
make_source app.bin 1000
printf '[LIST_NORMAL]\r\nfile="boot.img"\t\tmain_type="KERNEL"\t\tsub_type="boot"\r\nfile="rootfs.img"\t\tmain_type="ROOTFS"\t\tsub_type="system"\r\n\r\n[LIST_VERIFY]\r\nfile="app.bin"\t\tmain_type="APP"\t\tsub_type="app"\r\n' > image.cfg
"$fwpack" -r image.cfg src/ image.img > /dev/null
"$fwpack" -c image.img > /dev/null          # sound, and now in the page cache
cat image.img > /dev/null

clean() { rm -rf out copy; mkdir out; sync; }
run_unpack() { "$fwpack" -d image.img out; }
run_copy() { cp image.img copy; }

fw=() base=()
for ((i = 0; i < rounds; i++)); do
  # Alternate which side goes first, so that drift on a shared machine falls on both.
  for side in $( ((i % 2)) && echo "base fw" || echo "fw base"); do
    clean
    if [ "$side" = fw ]; then fw+=("$(bench_time run_unpack)"); else base+=("$(bench_time run_copy)"); fi
  done
done
a=$(bench_median "${fw[@]}")
b=$(bench_median "${base[@]}")
clean
rss=$(bench_peak_rss_kib "$fwpack" -d image.img out)
cmp -s out/system.ROOTFS src/rootfs.img || { echo "bench: the unpacked root file system differs" >&2; exit 1; }
bytes=$(stat -c %s image.img)
printf 'image %d bytes (%d MiB), page-cached, %d rounds\n' "$bytes" $((bytes >> 20)) "$rounds"
printf '%-40s %8.3f s  vs %8.3f s   ratio %.3f (target <= 1.1)\n' "fwpack -d  vs  cp" "$a" "$b" \
  "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
printf 'fwpack -d peak RSS: %d KiB (target <= 8192 KiB)\n' "$rss"
rm -rf out copy
