#!/usr/bin/env bash
# Signing and verifying against one SHA-256 pass of openssl over the same page-cached image, in
# interleaved rounds, with fwpack's peak memory; for an image of one large item (one serial hash)
# and one of eight items (hashed several at once). Then -v, whose digest records are hashed on the
# worker pool, against xargs -P4 openssl sha1 of the same eight payloads.
# Usage: bench/bench_sign.sh [FWPACK] [SIZE_MIB] [ROUNDS]   (scratch files under $BENCH_DIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
size_mib=${2:-1024}
rounds=${3:-7}
work=${BENCH_DIR:-/tmp}/fwpack-bench-sign
mkdir -p "$work/one" "$work/eight"
cd "$work"

payload() {  # payload PATH MIB
  if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" -ne $(($2 << 20)) ]; then head -c $(($2 << 20)) /dev/urandom > "$1"; fi
}
echo "making the payloads (${size_mib} MiB in one, and in eight)"
payload one/rootfs.bin "$size_mib"
printf '[LIST_NORMAL]\nfile="rootfs.bin"\t\tmain_type="ROOTFS"\t\tsub_type="system"\n' > one.cfg
{
  echo '[LIST_VERIFY]'
  for i in 0 1 2 3 4 5 6 7; do
    payload "eight/p$i.bin" $((size_mib / 8))
    printf 'file="p%s.bin"\t\tmain_type="PART"\t\tsub_type="p%s"\n' "$i" "$i"
  done
} > eight.cfg
"$fwpack" -r one.cfg one/ one.img > /dev/null
"$fwpack" -r eight.cfg eight/ eight.img > /dev/null
rm -f key.pem key.pub
"$fwpack" --keygen key.pem key.pub > /dev/null
cat one.img eight.img eight/*.bin > /dev/null

for image in one eight; do
  eval "run_sign_$image() { \"\$fwpack\" --sign $image.img key.pem $image.img.sig; }"
  eval "run_sign_${image}_prep() { rm -f $image.img.sig; }"
  eval "run_verify_$image() { \"\$fwpack\" --verify-sig $image.img key.pub; }"
  eval "run_dgst_$image() { openssl dgst -sha256 $image.img; }"
done
run_v() { "$fwpack" -v eight.img; }
run_xargs() { printf '%s\n' eight/p*.bin | xargs -P4 -n1 openssl sha1; }

for image in one eight; do
  echo "image $image: $(stat -c %s $image.img) bytes, page-cached"
  bench_ratio "fwpack --sign        vs  openssl dgst -sha256" "$rounds" "run_sign_$image" "run_dgst_$image"
  "run_sign_$image" > /dev/null
  bench_ratio "fwpack --verify-sig  vs  openssl dgst -sha256" "$rounds" "run_verify_$image" "run_dgst_$image"
  rm -f "$image.img.sig"
  echo "  peak RSS: --sign $(bench_peak_rss_kib "$fwpack" --sign $image.img key.pem $image.img.sig) KiB," \
    "--verify-sig $(bench_peak_rss_kib "$fwpack" --verify-sig $image.img key.pub) KiB"
done
bench_ratio "fwpack -v (8 digest records)  vs  xargs -P4 openssl sha1" "$rounds" run_v run_xargs
