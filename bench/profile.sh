#!/usr/bin/env bash
# Where the server's own CPU goes during one step of the suite: runs bench/run.sh for that step
# alone with the server's Release build recorded (perf record -g, 999 samples per second, every
# thread), then prints the top entries by shared object and by symbol (self time).
#
#   bench/profile.sh [STEP] [OUT_DIR]      defaults: read_one, bench/out/profile-<date-time>
#
# BENCH_BASELINE, BENCH_CANDIDATE and the rest of run.sh's settings apply, so both builds of a
# comparison can be profiled in one go (one round each unless BENCH_ROUNDS says otherwise).
# BENCH_PROFILE_TOP (25) is how many symbols are printed. Where perf cannot sample (no
# perf_event access in a container, say), the servers run under valgrind's callgrind instead, for
# a short run (BENCH_SECONDS 3: callgrind counts instructions, and a few thousand requests are
# enough), and callgrind_annotate prints the top functions; the report says which tool was used.
# BENCH_PROFILE=callgrind forces that. The figures of a profiled run carry the profiler's own
# cost; take CPU per request from an ordinary run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
step=${1:-read_one}
out=${2:-$root/bench/out/profile-$(date +%Y%m%d-%H%M%S)}
top=${BENCH_PROFILE_TOP:-25}
mkdir -p "$out"
out=$(cd "$out" && pwd)

log() { echo "profile: $*" >&2; }

install() {  # PACKAGE
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  log "installing $1"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "$1" >/dev/null
}

# perf is usable when it records samples of a short busy loop (hardware counters are often
# missing in a virtual machine; the cpu-clock software event is enough).
perf_samples() {
  local probe
  probe=$(mktemp "${TMPDIR:-/tmp}/tarnwick-perf.XXXXXX")
  # shellcheck disable=SC2016 # the loop is for the inner shell
  perf record -q -F 999 -o "$probe" -- sh -c 'i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done' \
    >/dev/null 2>&1 &&
    [[ -n $(perf script -i "$probe" 2>/dev/null | head -n 1) ]]
  local status=$?
  rm -f "$probe" "$probe.old"
  return "$status"
}

tool=${BENCH_PROFILE:-}
if [[ -z $tool ]]; then
  command -v perf >/dev/null || install linux-perf || true
  if command -v perf >/dev/null && perf_samples; then
    tool=perf
  else
    log "perf cannot sample here; using valgrind's callgrind on a short run instead"
    tool=callgrind
  fi
fi
if [[ $tool == callgrind ]]; then
  command -v valgrind >/dev/null || install valgrind
  export BENCH_SECONDS=${BENCH_SECONDS:-3} BENCH_WARMUP=${BENCH_WARMUP:-1}
fi

BENCH_ONLY=$step BENCH_PROFILE=$tool BENCH_ROUNDS=${BENCH_ROUNDS:-1} bench/run.sh "$out" \
  >"$out/run.txt"

# head closes perf report's pipe early, hence "|| true" under pipefail.
{
  echo "Profile of $step ($tool), $(date -Is); the run's figures: $out/results.md"
  if [[ $tool == perf ]]; then
    for data in "$out"/perf-*.data; do
      echo
      echo "== $(basename "$data" .data): share of the server's samples by shared object"
      perf report -i "$data" --stdio --no-children --sort dso -g none --percent-limit 0.5 \
        2>/dev/null | grep -v -e '^#' -e '^$' | head -n 12 || true
      echo
      echo "== $(basename "$data" .data): top $top symbols (self)"
      perf report -i "$data" --stdio --no-children --sort dso,sym -g none 2>/dev/null |
        grep -v -e '^#' -e '^$' | head -n "$top" | cut -c 1-160 || true
    done
  else
    for data in "$out"/callgrind-main*.out; do
      echo
      echo "== $(basename "$data"): top $top functions by instructions (self)"
      callgrind_annotate --inclusive=no "$data" 2>/dev/null | sed -n '/^Ir/,$p' |
        head -n $((top + 2)) | cut -c 1-160 || true
    done
  fi
} | tee "$out/profile.txt"
log "profile in $out/profile.txt"
