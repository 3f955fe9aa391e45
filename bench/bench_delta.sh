#!/usr/bin/env bash
# Deltas of a security release: two images of a kernel-like item (the python3.11 program), a
# 160 MiB ext4 root file system made from 14 Debian packages (8 of them in two versions: bookworm's
# in the old image, the security suite's in the new one) and a config-like item (the packages'
# control fields), packed by fwpack. Then, in
# interleaved rounds, medians: the size of fwpack's delta against zstd -19 --long=28 --patch-from
# and against zstd -19 of the new image; --delta against that zstd command, and --apply-delta
# against zstd -d --patch-from of the same, with the peak memory of each.
# The packages are fetched once with apt-get download (the machine must reach Debian's mirrors) and
# kept under the build directory. Run by hand, not in CI.
# BENCH_CORPUS picks the eight packages that change:
#   security  (the default) eight packages whose security update is one Debian revision of the
#             same upstream version (+deb12uN to +deb12uN+1), as a device's security release has
#   upstream  libssl3 and openssl from 3.0.20 to 3.0.22 (a new upstream release, with its manual
#             pages and changelogs) and systemd from 252.38 to 252.39 (a stable point release), with
#             libc6, perl-base and python3.11 as above: a larger change
# Usage: bench/bench_delta.sh [FWPACK] [ROUNDS]   (scratch files under $BENCH_DIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
rounds=${2:-5}
cache=$(dirname "$fwpack")/bench-delta-packages
corpus=${BENCH_CORPUS:-security}
work=${BENCH_DIR:-/tmp}/fwpack-bench-delta/$corpus
export PATH="$PATH:/sbin:/usr/sbin"
command -v zstd >/dev/null || { echo "bench_delta: zstd is needed (bash scripts/deps.sh --test)" >&2; exit 1; }
mkdir -p "$cache" "$work"

# Eight packages that bookworm and its security suite hold in two versions, and six that stay.
python="python3.11-minimal libpython3.11-minimal libpython3.11-stdlib"
case $corpus in
  security) changed="libc6 libc-bin perl-base util-linux libpam-modules $python" ;;
  upstream) changed="libc6 libssl3 openssl systemd perl-base $python" ;;
  *) echo "bench_delta: BENCH_CORPUS is security or upstream" >&2; exit 1 ;;
esac
same="coreutils bash tar gzip libsqlite3-0 libgnutls30"

# The version of a package in a suite (bookworm, bookworm-security; never backports or updates).
suite_version() {
  apt-cache madison "$1" | awk -F'|' -v suite=" $2/main" 'index($3, suite) { gsub(/ /, "", $2); print $2; exit }'
}
# The old and the new version of a package: the two suites' versions, older first; one for those
# that stay.
versions() {
  local a b
  a=$(suite_version "$1" bookworm)
  b=$(suite_version "$1" bookworm-security)
  [ -n "$a" ] || { echo "bench_delta: bookworm has no $1" >&2; exit 1; }
  case " $changed " in
    *" $1 "*) [ -n "$b" ] && [ "$a" != "$b" ] || { echo "bench_delta: $1 has no security update" >&2; exit 1; } ;;
    *) b=$a ;;
  esac
  printf '%s\n%s\n' "$a" "$b" | sort -uV
}

fetch() {  # fetch NAME VERSION: the .deb's path in the cache
  local file
  file=$(ls "$cache/${1}_"*.deb 2>/dev/null | grep -F "_${2//:/%3a}_" | head -n 1 || true)
  if [ -z "$file" ]; then
    (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$1=$2" >/dev/null)
    file=$(ls "$cache/${1}_"*.deb | grep -F "_${2//:/%3a}_" | head -n 1)
  fi
  echo "$file"
}

make_release() {  # make_release NAME WHICH(1 old, 2 new)
  local name=$1 which=$2 tree="$work/$1/tree" p v all
  rm -rf "$work/$name" && mkdir -p "$tree" "$work/$name/payloads"
  : > "$work/$name/payloads/settings.txt"
  for p in $changed $same; do
    all=$(versions "$p")
    if [ "$which" = 1 ]; then v=$(echo "$all" | head -n 1); else v=$(echo "$all" | tail -n 1); fi
    local deb
    deb=$(fetch "$p" "$v")
    dpkg-deb -x "$deb" "$tree"
    dpkg-deb -f "$deb" Package Version Installed-Size Depends >> "$work/$name/payloads/settings.txt"
  done
  cp "$tree/usr/bin/python3.11" "$work/$name/payloads/kernel.bin"
  # The same file system parameters for both, as a release build would use.
  E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -t ext4 -b 4096 -U 6b1f0b8c-1111-4c3e-9a2b-0123456789ab \
    -E hash_seed=6b1f0b8c-2222-4c3e-9a2b-0123456789ab -d "$tree" "$work/$name/payloads/rootfs.img" 160M
  printf '[LIST_NORMAL]\nfile="kernel.bin"\t\tmain_type="KERNEL"\t\tsub_type="boot"\n' > "$work/$name/image.cfg"
  printf 'file="rootfs.img"\t\tmain_type="ROOTFS"\t\tsub_type="system"\n' >> "$work/$name/image.cfg"
  printf '[LIST_VERIFY]\nfile="settings.txt"\t\tmain_type="CONFIG"\t\tsub_type="settings"\n' >> "$work/$name/image.cfg"
  "$fwpack" -r "$work/$name/image.cfg" "$work/$name/payloads/" "$work/$name.img" > /dev/null
}

if [ ! -f "$work/old.img" ] || [ ! -f "$work/new.img" ] || [ "${BENCH_REMAKE:-}" ]; then
  echo "making the two releases (packages cached in $cache)"
  make_release old 1
  make_release new 2
fi
cd "$work"
echo "corpus $corpus:"
for p in $changed $same; do
  all=$(versions "$p")
  old=$(echo "$all" | head -n 1) new=$(echo "$all" | tail -n 1)
  if [ "$old" = "$new" ]; then
    echo "  $p $old"
  elif [ "${old%+deb12u*}" = "${new%+deb12u*}" ]; then
    echo "  $p $old -> $new (one Debian revision)"
  else
    echo "  $p $old -> $new (another upstream version)"
  fi
done
echo "images: old $(stat -c %s old.img) bytes, new $(stat -c %s new.img) bytes"
cat old.img new.img > /dev/null

run_delta() { "$fwpack" --delta old.img new.img new.fwd; }
run_delta_prep() { rm -f new.fwd; }
run_patch() { zstd -q -f -19 --long=28 --patch-from=old.img new.img -o new.patch.zst; }
run_patch_prep() { rm -f new.patch.zst; }
run_apply() { "$fwpack" --apply-delta old.img new.fwd applied.img; }
run_apply_prep() { rm -f applied.img; }
run_unpatch() { zstd -q -f -d --long=28 --patch-from=old.img new.patch.zst -o unpatched.img; }
run_unpatch_prep() { rm -f unpatched.img; }

run_delta > /dev/null
run_patch
[ -f new.zst ] || zstd -q -f -19 new.img -o new.zst
delta=$(stat -c %s new.fwd) patch=$(stat -c %s new.patch.zst) whole=$(stat -c %s new.zst)
awk -v d="$delta" -v p="$patch" -v w="$whole" 'BEGIN {
  printf "sizes: delta %d bytes, zstd --patch-from %d, zstd -19 %d\n", d, p, w
  printf "delta / zstd --patch-from %.3f, delta / zstd -19 %.1f %%\n", d / p, 100 * d / w }'
"$fwpack" -l new.fwd

bench_ratio "fwpack --delta  vs  zstd -19 --long=28 --patch-from" "$rounds" run_delta run_patch
run_delta > /dev/null
bench_ratio "fwpack --apply-delta  vs  zstd -d --patch-from" "$((rounds + 2))" run_apply run_unpatch
run_apply > /dev/null
run_unpatch
cmp applied.img new.img && cmp unpatched.img new.img
echo "peak RSS: --delta $(bench_peak_rss_kib "$fwpack" --delta old.img new.img new.fwd) KiB," \
  "zstd --patch-from $(bench_peak_rss_kib zstd -q -f -19 --long=28 --patch-from=old.img new.img -o new.patch.zst) KiB"
echo "peak RSS: --apply-delta $(bench_peak_rss_kib "$fwpack" --apply-delta old.img new.fwd applied.img) KiB," \
  "zstd -d --patch-from $(bench_peak_rss_kib zstd -q -f -d --long=28 --patch-from=old.img new.patch.zst -o unpatched.img) KiB"
