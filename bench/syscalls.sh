#!/usr/bin/env bash
# System calls the server makes per request, by call, for some steps of the suite: runs
# bench/run.sh for those steps with BENCH_PROFILE=syscalls (perf stat on the kernel's syscall
# tracepoints, attached to each server for each measured run) and prints, per step and build,
# the calls per request summed over the rounds. On this machine a system call costs several
# microseconds of the server's CPU, so this count is what most server-side levers move.
#
#   bench/syscalls.sh [STEPS] [OUT_DIR]    defaults: "read_one create update",
#                                          bench/out/syscalls-<date-time>
#
# BENCH_BASELINE, BENCH_CANDIDATE and the rest of run.sh's settings apply. perf stat adds little
# to each call, but take CPU per request from an ordinary run. Needs perf with access to the
# syscall tracepoints (root, or a low perf_event_paranoid and a readable tracefs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
steps=${1:-read_one create update}
out=${2:-$root/bench/out/syscalls-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

command -v perf >/dev/null || scripts/setup.sh linux-perf
if ! perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  echo "syscalls: perf cannot count the syscall tracepoints here" >&2
  exit 1
fi

BENCH_PROFILE=syscalls BENCH_ONLY=$steps bench/run.sh "$out" >&2

# Sums each step and build over its rounds, then divides by the requests; "other" is every call
# not counted one by one.
awk -F'\t' -v calls="recvfrom sendto sendmsg write epoll_wait epoll_ctl setsockopt timerfd_settime futex" '
  BEGIN { m = split(calls, list, " ") }
  {
    key = $1 "\t" $2
    if (!(key in requests)) order[++n] = key
    requests[key] += $3
    for (i = 4; i <= NF; i++) {
      split($i, pair, "=")
      if (pair[2] ~ /^[0-9]+$/) count[key, pair[1]] += pair[2]
    }
  }
  END {
    header = "| step | build | requests | all"
    line = "|---|---|---:|---:"
    for (i = 1; i <= m; i++) { header = header " | " list[i]; line = line "|---:" }
    print header " | other |"
    print line "|---:|"
    for (k = 1; k <= n; k++) {
      key = order[k]
      split(key, parts, "\t")
      if (requests[key] == 0) continue
      row = "| " parts[1] " | " parts[2] " | " requests[key]
      row = row sprintf(" | %.2f", count[key, "all"] / requests[key])
      other = count[key, "all"]
      for (i = 1; i <= m; i++) {
        row = row sprintf(" | %.2f", count[key, list[i]] / requests[key])
        other -= count[key, list[i]]
      }
      if (other < 0) other = 0  # perf counts each event on its own; they can differ by one
      print row sprintf(" | %.2f |", other / requests[key])
    }
  }' "$out/syscalls.tsv" | tee "$out/syscalls.md"
