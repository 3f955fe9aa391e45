#!/usr/bin/env bash
# fwpack -c against reading the image with cat, on the same page-cached image, in interleaved
# rounds; and fwpack's peak memory.
# Usage: bench/bench_check.sh [FWPACK] [SIZE_MIB]   (scratch files under $BENCH_DIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
size_mib=${2:-2048}
work=${BENCH_DIR:-/tmp}/fwpack-bench-check
mkdir -p "$work/src"
cd "$work"

if [ ! -f src/payload.bin ] || [ "$(stat -c %s src/payload.bin)" -ne $((size_mib << 20)) ]; then
  echo "making a ${size_mib} MiB payload"
  head -c $((size_mib << 20)) /dev/urandom > src/payload.bin
fi
printf '[LIST_NORMAL]\nfile="payload.bin"\t\tmain_type="ROOTFS"\t\tsub_type="system"\n' > image.cfg
"$fwpack" -r image.cfg src/ image.img > /dev/null
cat image.img > /dev/null

run_check() { "$fwpack" -c image.img; }
run_cat() { cat image.img > /dev/null; }

echo "image: $(stat -c %s image.img) bytes, page-cached"
bench_ratio "fwpack -c  vs  cat IMAGE > /dev/null" 9 run_check run_cat
echo "fwpack -c peak RSS: $(bench_peak_rss_kib "$fwpack" -c image.img) KiB"
