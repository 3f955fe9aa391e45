#!/usr/bin/env bash
# How fwpack scales with the number of items: 1 000, 10 000 and 100 000 small files (1-4 KiB,
# half of them in the verify list, every tenth named a second time under another type), all
# page-cached. At each size, in interleaved rounds:
#   -r  against tar -cf of the same files          (target: at most 2x at every size)
#   -d  against tar -xf of that archive             (target: 1.5x)
#   -c, -l, -v on the packed image
# then, for every command, the growth of its time from one size to the next (target for -r: at
# most 11x for 10x the items), and the peak RSS of -r per item.
#
#   bench/bench_scale.sh [FWPACK]      (default build/fwpack; scratch under $BENCH_DIR, default /tmp)
#   ROUNDS=5 SIZES="1000 10000" bench/bench_scale.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(bench_binary "${1:-}" "$here/../build/fwpack")
rounds=${ROUNDS:-5}
sizes=${SIZES:-"1000 10000 100000"}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
work=${BENCH_DIR:-/tmp}/fwpack-bench-scale
mkdir -p "$work"
cd "$work"

# The files of one size and its image.cfg (kept between runs).
make_set() {  # COUNT
  local n=$1 dir=set-$1
  [ -f "$dir/image.cfg" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/src"
  python3 - "$n" "$dir" <<'PY'
import os, random, sys
n, d = int(sys.argv[1]), sys.argv[2]
rng = random.Random(n)
normal, verify = [], []
for i in range(n):
    name = "f%06d.bin" % i
    with open(os.path.join(d, "src", name), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
    line = 'file="%s"\t\tmain_type="DATA"\t\tsub_type="s%06d"\r\n' % (name, i)
    (verify if i % 2 else normal).append(line)
    if i % 10 == 0:  # named again, in the other list
        again = 'file="%s"\t\tmain_type="AGAIN"\t\tsub_type="s%06d"\r\n' % (name, i)
        (normal if i % 2 else verify).append(again)
with open(os.path.join(d, "image.cfg"), "w", newline="") as f:
    f.write("[LIST_NORMAL]\r\n" + "".join(normal) + "[LIST_VERIFY]\r\n" + "".join(verify))
PY
}

# The commands, on the set in the current directory.
run_r() { "$fwpack" -r image.cfg src/ image.img; }
run_r_prep() { rm -f image.img; }
run_tar_c() { tar -cf files.tar -C src .; }
run_tar_c_prep() { rm -f files.tar; }
run_d() { "$fwpack" -d image.img out; }
run_d_prep() { rm -rf out; mkdir out; }
run_tar_x() { tar -xf files.tar -C out; }
run_tar_x_prep() { rm -rf out; mkdir out; }
run_c() { "$fwpack" -c image.img; }
run_l() { "$fwpack" -l image.img; }
run_v() { "$fwpack" -v image.img; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
commands="r tar_c d tar_x c l v"
declare -A med rss

for n in $sizes; do
  echo "making $n files" >&2
  make_set "$n"
  (
    cd "set-$n"
    run_r > /dev/null
    run_tar_c
    find src -type f -exec cat {} + > /dev/null && cat image.img files.tar > /dev/null
    declare -A times
    for ((i = 0; i < rounds; i++)); do
      # Alternate the order of the pairs, so that drift on a shared machine falls on both.
      if ((i % 2)); then order="tar_c r tar_x d v l c"; else order="$commands"; fi
      for cmd in $order; do times[$cmd]+="$(bench_time "run_$cmd") "; done
    done
    for cmd in $commands; do
      # shellcheck disable=SC2086
      echo "$cmd $(bench_median ${times[$cmd]})"
    done
    run_r_prep
    echo "rss $(bench_peak_rss_kib "$fwpack" -r image.cfg src/ image.img)"
    rm -rf out files.tar
  ) > "result-$n.txt"
  while read -r key value; do
    if [ "$key" = rss ]; then rss[$n]=$value; else med[$n-$key]=$value; fi
  done < "result-$n.txt"
done

printf '%d rounds, page-cached files of 1-4 KiB, half verified, every tenth named twice\n' "$rounds"
printf '%8s %10s %10s %7s   %10s %10s %7s   %9s %9s %9s   %9s %8s\n' items "-r s" "tar -c s" ratio "-d s" "tar -x s" \
  ratio "-c s" "-l s" "-v s" "RSS KiB" "B/item"
for n in $sizes; do
  printf '%8d %10.3f %10.3f %7s   %10.3f %10.3f %7s   %9.3f %9.3f %9.3f   %9d %8d\n' "$n" "${med[$n-r]}" \
    "${med[$n-tar_c]}" "$(ratio "${med[$n-r]}" "${med[$n-tar_c]}")" "${med[$n-d]}" "${med[$n-tar_x]}" \
    "$(ratio "${med[$n-d]}" "${med[$n-tar_x]}")" "${med[$n-c]}" "${med[$n-l]}" "${med[$n-v]}" "${rss[$n]}" \
    $((rss[$n] * 1024 / n))
done
echo "targets: -r/tar -c at most 2 at every size; -d/tar -x 1.5"
prev=""
for n in $sizes; do
  if [ -n "$prev" ]; then
    printf 'growth %d -> %d items (x%d):' "$prev" "$n" $((n / prev))
    for cmd in r d c l v; do printf '  -%s %sx' "$cmd" "$(ratio "${med[$n-$cmd]}" "${med[$prev-$cmd]}")"; done
    printf '   (target for -r: at most %d.%dx)\n' $((n / prev * 11 / 10)) $((n / prev * 11 % 10))
  fi
  prev=$n
done
