#!/usr/bin/env bash
# scripts/apt.sh's apt_get waits while another package manager holds the package lists' lock, and
# runs once it is let go. The lock is held by a helper the test controls, on a lists directory of
# its own with no sources, so the run touches neither the network nor the system's package state.
# Usage: bash tests/apt_lock_test.sh (as root; skipped without apt-get or python3)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

if ! command -v apt-get >/dev/null || ! command -v python3 >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "apt lock test: skipped (needs apt-get, python3 and root)"
  exit 0
fi
dir=$(mktemp -d)
holder_pid=""
trap '[ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/lists/partial" "$dir/parts"
: >"$dir/sources.list"
apt_options=(-o Dir::State::Lists="$dir/lists" -o Dir::Etc::SourceList="$dir/sources.list"
  -o Dir::Etc::SourceParts="$dir/parts")

# The holder takes apt's lock (an fcntl lock on lists/lock), says so, and lets go when its
# standard input closes.
mkfifo "$dir/hold" "$dir/held" "$dir/apt_out"
python3 -c '
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
' "$dir/lists/lock" <"$dir/hold" >"$dir/held" &
holder_pid=$!
exec 3>"$dir/hold"
read -r line <"$dir/held"
[ "$line" = held ] || { echo "apt lock test: the helper did not take the lock"; exit 1; }

FWPACK_APT_LOCK_WAIT=120 apt_get "${apt_options[@]}" update >"$dir/apt_out" 2>"$dir/apt_err" 3>&- &
apt_pid=$!
# apt_get says that it waits for the lock before the lock is let go; its other lines are apt-get's.
exec 4<"$dir/apt_out"
printed=""
waiting=""
while [ -z "$waiting" ] && read -r line <&4; do
  printed+="$line"$'\n'
  case "$line" in "waiting for another package manager: Could not get lock $dir/lists/lock."*) waiting=yes ;; esac
done
exec 3>&-
wait "$holder_pid"
holder_pid=""
status=0
wait "$apt_pid" || status=$?
printed+=$(cat <&4)
if [ -z "$waiting" ] || [ "$status" -ne 0 ]; then
  echo "apt lock test FAILED: apt_get update did not wait for the lock, or failed (status $status) once it was let go:"
  echo "$printed"
  cat "$dir/apt_err"
  exit 1
fi
echo "apt lock test: apt_get waited for the package lists' lock and ran once it was let go"
