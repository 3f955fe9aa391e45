# apt_get ARGS...: apt-get as root (through sudo when not root), non-interactive, waiting up to
# FWPACK_APT_LOCK_WAIT seconds (600) for another apt-get or dpkg to let go of the package locks:
# dpkg's through apt's own DPkg::Lock::Timeout, and those it does not cover (the package lists'
# lock that `update` takes, the download directory's) by trying again every 2 seconds.
# Sourced by scripts/deps.sh and scripts/test.sh.
apt_get() {
  local wait=${FWPACK_APT_LOCK_WAIT:-600} sudo="" start err status
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  start=$(date +%s)
  err=$(mktemp)
  while true; do
    status=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>"$err" || status=$?
    if [ "$status" -ne 0 ] && grep -q '^E: Could not get lock' "$err" &&
      [ $(($(date +%s) - start)) -lt "$wait" ]; then
      echo "waiting for another package manager: $(grep -m 1 '^E: Could not get lock' "$err" | cut -c 4-)"
      sleep 2
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$status"
  done
}
