#!/usr/bin/env bash
# The device verifier: fwverify checking a signed image of one large item from a pipe, against
# sha256sum of the same stream, in interleaved rounds; the peak memory of fwverify, and of each
# other fwverify build named (other backends, static links), beside what an empty static program
# and one that only uses OpenSSL as fwverify does cost; then the library core's code size at -Os
# (x86-64, and 32-bit ARM when a cross compiler is installed) and the size of its context; last,
# how its time grows with the number of entries (ENTRIES, default 24000 240000: images of that
# many one-byte items, against fwpack --verify-sig of the same image).
# Usage: bench/bench_fwverify.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS] [OTHER_FWVERIFY]...
#        (scratch files under $BENCH_DIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib.sh"
build=$(realpath "${1:-$root/build}")
size_mib=${2:-1024}
rounds=${3:-7}

others=()
for program in "${@:4}"; do others+=("$(realpath "$program")"); done
fwpack=$build/fwpack
fwverify=$build/fwverify
work=${BENCH_DIR:-/tmp}/fwpack-bench-fwverify
mkdir -p "$work/src"
cd "$work"

if [ ! -f src/rootfs.bin ] || [ "$(stat -c %s src/rootfs.bin)" -ne $((size_mib << 20)) ]; then
  head -c $((size_mib << 20)) /dev/urandom > src/rootfs.bin
fi
printf '[LIST_NORMAL]\nfile="rootfs.bin"\t\tmain_type="ROOTFS"\t\tsub_type="system"\n' > one.cfg
"$fwpack" -r one.cfg src/ one.img > /dev/null
rm -f key.pem key.pub one.img.sig ec.pem ec.pub
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null
openssl pkey -in ec.pem -pubout -out ec.pub
"$fwpack" --sign one.img ec.pem > /dev/null
cat one.img > /dev/null
echo "image: $(stat -c %s one.img) bytes, one item, page-cached, read through a pipe"

run_fwverify() { cat one.img | "$fwverify" --key ec.pub --sig one.img.sig; }
run_sha256sum() { cat one.img | sha256sum; }
bench_ratio "cat | fwverify  vs  cat | sha256sum" "$rounds" run_fwverify run_sha256sum

peak() {  # peak RSS (KiB) of fwverify ($1) reading the image from a pipe; its status must be 0
  local out
  out=$(cat one.img | /usr/bin/time -f '%M %x' "$1" --key ec.pub --sig one.img.sig 2>&1 >/dev/null | tail -n 1)
  [ "${out#* }" = 0 ] || { echo "bench: $1 refused the image" >&2; return 1; }
  echo "${out% *}"
}
for program in "$fwverify" "${others[@]}"; do
  kind=$(file -b "$program" | grep -o 'statically linked\|dynamically linked')
  echo "  peak RSS: $(peak "$program") KiB  $("$program" --version), $kind ($program)"
done
# What the processes around it cost: an empty static C program, and one that uses OpenSSL as the
# verifier does (a key loaded, SHA-256 fetched, one ECDSA verification), linked statically.
printf 'int main(void) { return 0; }\n' > empty.c
printf '%s\n' '#include <openssl/evp.h>' '#include <openssl/pem.h>' '#include <stdio.h>' \
  'int main(int argc, char** argv) {' '  FILE* f = fopen(argv[1], "r");' \
  '  EVP_PKEY* k = PEM_read_PUBKEY(f, NULL, NULL, NULL);' '  EVP_MD* md = EVP_MD_fetch(NULL, "SHA256", NULL);' \
  '  EVP_MD_CTX* c = EVP_MD_CTX_new();' '  unsigned char d[32]; unsigned n;' \
  '  EVP_DigestInit_ex2(c, md, NULL); EVP_DigestUpdate(c, "x", 1); EVP_DigestFinal_ex(c, d, &n);' \
  '  EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_from_pkey(NULL, k, NULL);' \
  '  EVP_PKEY_verify_init(p); return EVP_PKEY_verify(p, d, 8, d, 32) < -1; }' > openssl_only.c
if cc -static empty.c -o empty 2>/dev/null && cc -static openssl_only.c -o openssl_only -lcrypto -lpthread 2>/dev/null; then
  echo "  peak RSS: $( { /usr/bin/time -f %M ./empty; } 2>&1 ) KiB  an empty static C program"
  echo "  peak RSS: $( { /usr/bin/time -f %M ./openssl_only ec.pub; } 2>&1 ) KiB  OpenSSL alone, as the verifier uses it, static"
fi

# The core (no backend) at -Os, as a device build would compile it.
core="$root/lib/fwverify/fwverify.cpp $root/lib/fwverify/fwverify_keys.cpp $root/lib/fwverify/fwverify_manifest.cpp
  $root/lib/fwverify/fwverify_stream.cpp"
text_size() {  # text_size COMPILER...: the core's .text bytes, summed over its objects
  local total=0 src
  for src in $core; do
    "$@" -std=c++20 -Os -fno-exceptions -fno-rtti -I "$root/lib" -c "$src" -o "$work/core.o"
    total=$((total + $(size -A "$work/core.o" | awk '$1 ~ /^\.text/ { s += $2 } END { print s + 0 }')))
  done
  echo "$total"
}
echo "library core (without its crypto backend), -Os:"
echo "  x86-64 text: $(text_size c++) bytes"
if command -v arm-linux-gnueabihf-g++ > /dev/null; then
  echo "  32-bit ARM (Thumb-2) text: $(text_size arm-linux-gnueabihf-g++ -mthumb) bytes"
fi
printf '#include <cstdio>\n#include "fwverify/fwverify_internal.h"\nint main() { std::printf("%%zu %%zu\\n", sizeof(fwv::Context), sizeof(fwverify_ctx)); }\n' > ctx.cpp
c++ -std=c++20 -I "$root/lib" ctx.cpp -o ctx
read -r used given < <(./ctx)
echo "context: $used bytes used of the caller's $given (fwverify_ctx), plus 24 bytes an entry"

# Entries: images of many one-byte items (every tenth a backup of the one before).
previous=""
for n in ${ENTRIES:-24000 240000}; do
  if [ ! -f "entries-$n.img" ]; then
    rm -rf "entries-$n" && mkdir -p "entries-$n"
    python3 - "$n" "entries-$n" <<'PY'
import os, sys
n, d = int(sys.argv[1]), sys.argv[2]
with open(os.path.join(d, "image.cfg"), "w") as cfg:
    cfg.write("[LIST_NORMAL]\n")
    for i in range(n):
        name = "f%06d" % (i - 1 if i % 10 == 9 else i)
        if i % 10 != 9:
            with open(os.path.join(d, name), "wb") as f:
                f.write(bytes([i % 256]))
        cfg.write('file="%s"\t\tmain_type="DATA"\t\tsub_type="s%06d"\n' % (name, i))
PY
    "$fwpack" -r "entries-$n/image.cfg" "entries-$n/" "entries-$n.img" > /dev/null
    "$fwpack" --sign "entries-$n.img" ec.pem > /dev/null
  fi
  eval "run_entries_$n() { cat entries-$n.img | \"\$fwverify\" --key ec.pub --sig entries-$n.img.sig; }"
  eval "run_host_$n() { \"\$fwpack\" --verify-sig entries-$n.img ec.pub; }"
  bench_ratio "$n entries: fwverify  vs  fwpack --verify-sig" "$rounds" "run_entries_$n" "run_host_$n"
  t=$(bench_median $(for ((i = 0; i < rounds; i++)); do bench_time "run_entries_$n"; done))
  echo "  fwverify: $(awk -v t="$t" -v n="$n" 'BEGIN { printf "%.2f", t * 1e6 / n }') us an entry," \
    "signature file $(stat -c %s "entries-$n.img.sig") bytes, entry memory $((24 * n)) bytes"
  # The signature file is held once, in the buffer the library references.
  echo "  fwverify peak RSS: $( { cat entries-$n.img | /usr/bin/time -f %M "$fwverify" --key ec.pub \
    --sig entries-$n.img.sig > /dev/null; } 2>&1 | tail -n 1) KiB"
  if [ -n "$previous" ]; then
    echo "  growth from ${previous%:*} entries: $(awk -v a="${previous#*:}" -v b="$t" 'BEGIN { printf "%.1f", b / a }')x the time"
  fi
  previous="$n:$t"
done
