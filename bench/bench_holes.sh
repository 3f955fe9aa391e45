#!/usr/bin/env bash
# What holes cost: fwpack -r, -c and -d on a payload of 8 GiB that holds 512 MiB (an ext4 image
# made by mke2fs from a directory of 512 MiB of random files) against the same commands on a dense
# payload of 512 MiB of random bytes. One interleaved run: every round times all six commands,
# alternating which payload goes first; prints per command the medians and the ratio holey/dense,
# and the peak RSS of each command on each payload. Inputs are page-cached; outputs are removed
# and synced between runs, outside the timed span. The payload is a normal-list item (a verify
# item's digest covers all 8 GiB, holes included).
#
#   bench/bench_holes.sh [FWPACK]     (default build/fwpack; scratch under $BENCH_DIR, default /tmp)
#   ROUNDS=9 RAW=1 bench/bench_holes.sh     (RAW=1 also prints every round's times)
#
# Target: each ratio at most 1.3, peak RSS as on the dense payload.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(bench_binary "${1:-}" "$here/../build/fwpack")
rounds=${ROUNDS:-7}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
mke2fs=$(command -v mke2fs || echo /usr/sbin/mke2fs)
[ -x "$mke2fs" ] || { echo "needs mke2fs (Debian package e2fsprogs)" >&2; exit 2; }
work=${BENCH_DIR:-/tmp}/fwpack-bench-holes
mkdir -p "$work/files" "$work/holey" "$work/dense"
cd "$work"

# The inputs are kept between runs.
if [ "$(du -cb files | tail -n 1 | cut -f 1)" -lt $((512 << 20)) ]; then
  rm -f files/* holey/payload
  for i in $(seq 1 16); do head -c $((32 << 20)) /dev/urandom > "files/f$i.bin"; done
fi
if [ ! -f holey/payload ]; then
  "$mke2fs" -q -F -t ext4 -b 4096 -d files holey/payload 8G
fi
if [ ! -f dense/payload ] || [ "$(stat -c %s dense/payload)" -ne $((512 << 20)) ]; then
  head -c $((512 << 20)) /dev/urandom > dense/payload
fi
printf '[LIST_NORMAL]\r\nfile="payload"\t\tmain_type="ROOTFS"\t\tsub_type="system"\r\n' > image.cfg
for side in holey dense; do "$fwpack" -r image.cfg "$side/" "$side.img" > /dev/null; done
cat holey/payload dense/payload holey.img dense.img > /dev/null

clean() { rm -rf "out-$1"; mkdir "out-$1"; sync; }
run_r() { "$fwpack" -r image.cfg "$1/" "$1.img"; }
run_c() { "$fwpack" -c "$1.img"; }
run_d() { "$fwpack" -d "$1.img" "out-$1"; }

declare -A times
for ((i = 0; i < rounds; i++)); do
  for cmd in r c d; do
    for side in $( ((i % 2)) && echo "dense holey" || echo "holey dense"); do
      clean "$side"
      # Packing over an existing image makes ext4 flush the new one at the rename; both payloads
      # would pay it in proportion to their data, but it is the file system's cost, not ours.
      [ "$cmd" = r ] && rm -f "$side.img" && sync
      times[$cmd-$side]+="$(bench_time "run_$cmd" "$side") "
    done
  done
done

printf 'holey: %s bytes, %s KiB allocated; dense: %s bytes; %d rounds, page-cached\n' \
  "$(stat -c %s holey/payload)" "$(du -k holey/payload | cut -f 1)" "$(stat -c %s dense/payload)" "$rounds"
for cmd in r c d; do
  # shellcheck disable=SC2086
  h=$(bench_median ${times[$cmd-holey]})
  # shellcheck disable=SC2086
  d=$(bench_median ${times[$cmd-dense]})
  printf 'fwpack -%s  holey %8.3f s  dense %8.3f s   ratio %.3f (target <= 1.3)\n' "$cmd" "$h" "$d" \
    "$(awk -v a="$h" -v b="$d" 'BEGIN { print a / b }')"
  [ -z "${RAW:-}" ] || printf '    holey: %s\n    dense: %s\n' "${times[$cmd-holey]}" "${times[$cmd-dense]}"
done
for cmd in r c d; do
  clean holey
  clean dense
  case $cmd in
    r) rh=$(bench_peak_rss_kib "$fwpack" -r image.cfg holey/ holey.img)
       rd=$(bench_peak_rss_kib "$fwpack" -r image.cfg dense/ dense.img) ;;
    c) rh=$(bench_peak_rss_kib "$fwpack" -c holey.img)
       rd=$(bench_peak_rss_kib "$fwpack" -c dense.img) ;;
    d) rh=$(bench_peak_rss_kib "$fwpack" -d holey.img out-holey)
       rd=$(bench_peak_rss_kib "$fwpack" -d dense.img out-dense) ;;
  esac
  printf 'fwpack -%s  peak RSS holey %6d KiB  dense %6d KiB\n' "$cmd" "$rh" "$rd"
done
cmp -s out-holey/system.ROOTFS holey/payload || { echo "bench: the unpacked payload differs" >&2; exit 1; }
printf 'allocated: holey.img %s KiB, unpacked holey item %s KiB\n' "$(du -k holey.img | cut -f 1)" \
  "$(du -k out-holey/system.ROOTFS | cut -f 1)"
rm -rf out-holey out-dense
