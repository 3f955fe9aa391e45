#!/usr/bin/env bash
# fwpack --sbom of the 1 GiB bench image (the sources of bench_pack.sh: four items, two of them
# sharing their data) against sha512sum of the same page-cached image, in interleaved rounds
# (target: at most 1.3x); against openssl dgst -sha512 too, the fastest single SHA-512 pass here;
# and fwpack's peak memory, which must not grow with the items' sizes.
# Usage: bench/bench_sbom.sh [FWPACK] [ROUNDS]   (scratch files under $BENCH_DIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fwpack=$(realpath "${1:-$here/../build/fwpack}")
rounds=${2:-7}
work=${BENCH_DIR:-/tmp}/fwpack-bench-sbom
mkdir -p "$work"
cd "$work"
bench_pack_inputs 1
"$fwpack" -r image.cfg src/ image.img > /dev/null
cat image.img > /dev/null

run_sbom() { "$fwpack" --sbom image.img sbom.json; }
run_sbom_prep() { rm -f sbom.json; }
run_spdx() { "$fwpack" --sbom image.img --format spdx sbom.json; }
run_spdx_prep() { rm -f sbom.json; }
run_sha512sum() { sha512sum image.img; }
run_openssl() { openssl dgst -sha512 image.img; }

echo "image: $(stat -c %s image.img) bytes, page-cached; $(nproc) processors"
bench_ratio "fwpack --sbom  vs  sha512sum" "$rounds" run_sbom run_sha512sum
echo "    target: at most 1.3"
bench_ratio "fwpack --sbom --format spdx  vs  sha512sum" "$rounds" run_spdx run_sha512sum
bench_ratio "fwpack --sbom  vs  openssl dgst -sha512" "$rounds" run_sbom run_openssl
echo "fwpack --sbom peak RSS: $(bench_peak_rss_kib "$fwpack" --sbom image.img sbom.json) KiB"
rm -f sbom.json
