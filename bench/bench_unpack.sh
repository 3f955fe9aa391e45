#!/usr/bin/env bash
# Unpack speed: `fwpack -d IMAGE DIR` against `cp IMAGE copy` (one read of the image, which -d
# checks and copies from in the same pass, and one copy of the data) and against `cp IMAGE copy &&
# sync -f copy` (the copy as durable as what -d reports), on a page-cached image packed by fwpack
# -r (1 GiB by default: a kernel, a root file system of random bytes, a small verified item), in
# interleaved rounds; prints the medians, the ratios and fwpack -d's peak RSS. Outputs are removed
# between runs, outside the timed span.
#
#   bench/bench_unpack.sh [FWPACK] [SIZE_MIB]      (default build/fwpack, 1024; scratch under $BENCH_DIR)
#   ROUNDS=7 bench/bench_unpack.sh
#
# Targets: ratio against cp at most 1.1, peak RSS at most 8 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(bench_binary "${1:-}" "$here/../build/fwpack")
size_mib=${2:-1024}
rounds=${ROUNDS:-7}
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
run_copy_sync() { cp image.img copy && sync -f copy; }

fw=() base=() durable=()
for ((i = 0; i < rounds; i++)); do
  # Rotate which side goes first, so that drift on a shared machine falls on all three.
  sides=(fw base durable)
  for ((k = 0; k < 3; k++)); do
    clean
    case ${sides[(i + k) % 3]} in
      fw) fw+=("$(bench_time run_unpack)") ;;
      base) base+=("$(bench_time run_copy)") ;;
      durable) durable+=("$(bench_time run_copy_sync)") ;;
    esac
  done
done
a=$(bench_median "${fw[@]}")
b=$(bench_median "${base[@]}")
c=$(bench_median "${durable[@]}")
clean
rss=$(bench_peak_rss_kib "$fwpack" -d image.img out)
cmp -s out/system.ROOTFS src/rootfs.img || { echo "bench: the unpacked root file system differs" >&2; exit 1; }
bytes=$(stat -c %s image.img)
printf 'image %d bytes (%d MiB), page-cached, %d rounds\n' "$bytes" $((bytes >> 20)) "$rounds"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
printf '%-40s %8.3f s  vs %8.3f s   ratio %.3f (target <= 1.1)\n' "fwpack -d  vs  cp" "$a" "$b" "$(ratio "$a" "$b")"
printf '%-40s %8.3f s  vs %8.3f s   ratio %.3f\n' "fwpack -d  vs  cp && sync -f copy" "$a" "$c" "$(ratio "$a" "$c")"
printf 'fwpack -d peak RSS: %d KiB (target <= 8192 KiB)\n' "$rss"
rm -rf out copy
