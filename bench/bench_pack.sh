#!/usr/bin/env bash
# fwpack -r against copying the same source bytes into one file, on page-cached sources (1 GiB by
# default: 640 MiB of it in the verify list, one file named twice), in interleaved rounds
# (target: at most 1.5x); what replacing an older image costs (a pack over an existing image
# against the same pack to a new name: both are flushed before their rename or link, the older
# image's blocks are freed); and fwpack's peak memory. bench_durable.sh sets the pack against one
# that does not flush.
# Usage: bench/bench_pack.sh [FWPACK] [SCALE]   (SCALE multiplies the sizes; scratch under $BENCH_DIR)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
scale=${2:-1}
work=${BENCH_DIR:-/tmp}/fwpack-bench-pack
mkdir -p "$work"
cd "$work"
bench_pack_inputs "$scale"

run_pack() { "$fwpack" -r image.cfg src/ image.img; }
run_pack_prep() { rm -f image.img; }
run_copy() { cat src/normal.bin src/verified1.bin src/verified2.bin > copy.bin; }
run_copy_prep() { rm -f copy.bin; }

echo "sources: $(du -cb src/*.bin | tail -n 1 | cut -f 1) bytes, page-cached"
bench_ratio "fwpack -r  vs  copy into one file" 7 run_pack run_copy
echo "    target: at most 1.5"

# Both flush the new image before it gets its name; the rename over the old one frees its blocks.
run_over() { "$fwpack" -r image.cfg src/ image.img; }
run_over_prep() { [ -f image.img ] || "$fwpack" -r image.cfg src/ image.img > /dev/null; }
run_new() { "$fwpack" -r image.cfg src/ new.img; }
run_new_prep() { rm -f new.img; }
bench_ratio "fwpack -r  over an image  vs  new name" 7 run_over run_new
rm -f new.img
"$fwpack" -c image.img > /dev/null
echo "fwpack -r peak RSS: $(bench_peak_rss_kib "$fwpack" -r image.cfg src/ image.img) KiB"
rm -f copy.bin
