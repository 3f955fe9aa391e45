#!/usr/bin/env bash
# Installs the CycloneDX JSON schemas (bom-1.6, the SPDX license list it refers to, and JSF) that
# the bill of materials is validated against, from the npm package that ships them, pinned to one
# version, into DIR/sbom-schemas (a build tree), once; several tests may call it at the same time.
# Prints the directory that holds the schemas; fails when the package cannot be installed.
# Usage: tests/sbom_schemas.sh DIR
set -euo pipefail
package=@cyclonedx/cyclonedx-library@10.3.0
prefix=$1/sbom-schemas
schemas=$prefix/node_modules/@cyclonedx/cyclonedx-library/res/schema
mkdir -p "$prefix"
exec 9>"$prefix/.lock"
flock 9
if [ ! -f "$schemas/bom-1.6.SNAPSHOT.schema.json" ]; then
  npm install --prefix "$prefix" --no-save --ignore-scripts --no-audit --no-fund --omit=optional --omit=peer \
    "$package" >"$prefix/npm.log" 2>&1 || { cat "$prefix/npm.log" >&2; exit 1; }
fi
echo "$schemas"
