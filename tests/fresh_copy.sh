# fresh_copy SOURCE_DIR DEST: the files git tracks in SOURCE_DIR, as its work tree has them (so
# that uncommitted changes are tested too), copied to DEST, as a fresh clone would hold them.
# Sourced by the tests that build a checkout of their own.
fresh_copy() {
  local from=$1 to=$2
  mkdir -p "$to"
  git -C "$from" ls-files -z | (cd "$from" && xargs -0 cp --parents -P -t "$to" 2>/dev/null || true)
  # A tracked file deleted in the work tree is not copied; any other failure is one.
  git -C "$from" ls-files -z | while IFS= read -r -d '' name; do
    if [ -e "$from/$name" ] || [ -L "$from/$name" ]; then
      [ -e "$to/$name" ] || [ -L "$to/$name" ] || { echo "fresh_copy: $name was not copied" >&2; return 1; }
    fi
  done
}
