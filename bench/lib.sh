# Shared helpers of the benchmark scripts: timing of commands in interleaved rounds, medians,
# ratios and peak memory. Source it from a bench script.

# Seconds (with nanoseconds) taken by a command; its output is discarded. When a function named
# after the command with "_prep" exists, it runs first, untimed (to remove earlier outputs, whose
# freeing would otherwise land in the timed run). Dirty pages of earlier runs are written back
# first, so that no run pays for another's write-back.
bench_time() {
  local t0 t1
  if declare -F "${1}_prep" >/dev/null; then "${1}_prep"; fi
  sync
  sleep "${BENCH_SETTLE:-0.3}"
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "bench: command failed: $*" >&2; return 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' 
}

# Median of the numbers given as arguments.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}

# The absolute path of a built program given as PATH (the default when empty), or a message and
# exit when there is none; nothing is built here.
# Usage: BIN=$(bench_binary PATH DEFAULT)
bench_binary() {
  local bin=${1:-$2}
  [[ -x $bin ]] || { echo "no $(basename "$2") binary at $bin (build it first, or pass its path)" >&2; exit 1; }
  echo "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
}

# Peak resident set size in KiB of a command.
bench_peak_rss_kib() {
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
}

# Runs ROUNDS interleaved rounds of the commands named by the functions A and B (each call runs the
# command once) and prints "name: A median s, B median s, ratio A/B".
# Usage: bench_ratio NAME ROUNDS FUNC_A FUNC_B
bench_ratio() {
  local name=$1 rounds=$2 fa=$3 fb=$4 i ta=() tb=() a b
  for ((i = 0; i < rounds; i++)); do
    # Alternate which command goes first, so neither always runs on a warmer machine.
    if ((i % 2)); then
      tb+=("$(bench_time "$fb")") || return 1
      ta+=("$(bench_time "$fa")") || return 1
    else
      ta+=("$(bench_time "$fa")") || return 1
      tb+=("$(bench_time "$fb")") || return 1
    fi
  done
  a=$(bench_median "${ta[@]}")
  b=$(bench_median "${tb[@]}")
  printf '%-40s %8.3f s  vs %8.3f s   ratio %.3f\n' "$name" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
}

# The sources of the bench image and its image.cfg, in the current directory: 1 GiB times SCALE,
# 640 MiB of it in the verify list, one file named twice (stored once); made once, then read into
# the page cache.
# Usage: bench_pack_inputs SCALE
bench_pack_inputs() {
  local scale=$1 entry name bytes
  mkdir -p src
  for entry in verified1.bin:384 verified2.bin:256 normal.bin:384; do
    name=${entry%%:*}
    bytes=$((${entry#*:} * scale << 20))
    if [ ! -f "src/$name" ] || [ "$(stat -c %s "src/$name")" -ne "$bytes" ]; then
      head -c "$bytes" /dev/urandom > "src/$name"
    fi
  done
  cat > image.cfg <<'CFG'
[LIST_NORMAL]
file="normal.bin"		main_type="ROOTFS"		sub_type="system"
file="normal.bin"		main_type="ROOTFS"		sub_type="backup"
[LIST_VERIFY]
file="verified1.bin"		main_type="APP"		sub_type="apps"
file="verified2.bin"		main_type="VENDOR"		sub_type="vendor"
CFG
  cat src/*.bin > /dev/null
}
