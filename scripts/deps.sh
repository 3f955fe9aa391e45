#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building the tools needs when they are missing;
# with --test, also those the tests use (as real inputs, oracles and references). As root or through sudo;
# waits for another apt-get or dpkg that holds the package locks (scripts/apt.sh).
# Usage: bash scripts/deps.sh [--test]
set -euo pipefail
source "$(dirname "$0")/apt.sh"

missing=()
need() {  # PACKAGE TEST...: the package is missing when the test fails
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
have() { command -v "$1"; }

need cmake have cmake
need g++ have g++
need libssl-dev test -f /usr/include/openssl/evp.h
need pkg-config have pkg-config
need libbrotli-dev test -f /usr/include/brotli/encode.h
need libzstd-dev test -f /usr/include/zstd.h
need libdivsufsort-dev sh -c 'pkg-config --exists libdivsufsort'
if [ "${1:-}" = "--test" ]; then
  need libgtest-dev test -f /usr/include/gtest/gtest.h
  need e2fsprogs sh -c 'command -v mke2fs || [ -x /sbin/mke2fs ]'
  need android-sdk-libsparse-utils have img2simg
  need openssl have openssl
  need brotli have brotli
  need lintian have lintian
  need git have git
  need bash-completion test -f /usr/share/bash-completion/bash_completion
  need strace have strace
  need clang-format have clang-format
  need python3 have python3
  need zstd have zstd
  # The bill of materials' schema checks: Debian's Python validates, with the CycloneDX schemas
  # that tests/sbom_schemas.sh installs with npm.
  need python3-jsonschema /usr/bin/python3 -c 'import jsonschema'
  need npm have npm
  need libmbedtls-dev test -f /usr/include/mbedtls/sha256.h
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  apt_get update
  apt_get install -y "${missing[@]}"
fi

# The hardware-key test signs through OpenSSL's PKCS#11 provider on a SoftHSM token. Bookworm has
# the provider only in its backports suite, which is added from the machine's own Debian source
# entry. Optional: where it cannot be installed, that test says so and is skipped.
backports_uri() {  # the URI of the entry that serves bookworm itself
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Suites:[^\n]*[[:space:]]bookworm([[:space:]]|$)/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { sub(/^URIs:[[:space:]]*/, "", $i); split($i, u, " "); print u[1]; exit }
      }' "$f"
  done | head -n 1
  [ -f /etc/apt/sources.list ] && awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list
}
if [ "${1:-}" = "--test" ] && ! { command -v softhsm2-util && command -v pkcs11-tool &&
  [ -e /usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11.so ]; } >/dev/null 2>&1; then
  (
    set +e
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    uri=$(backports_uri | head -n 1)
    list=/etc/apt/sources.list.d/bookworm-backports.sources
    if [ -n "$uri" ] && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
      printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' \
        "$uri" /usr/share/keyrings/debian-archive-keyring.gpg | $sudo tee "$list" >/dev/null
    fi
    apt_get update >/dev/null &&
      apt_get install -y softhsm2 opensc >/dev/null &&
      apt_get install -y -t bookworm-backports pkcs11-provider >/dev/null
  ) || echo "the PKCS#11 test packages (softhsm2, opensc, pkcs11-provider) cannot be installed: that test is skipped"
fi
