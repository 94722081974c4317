#!/usr/bin/env bash
# The server at its edges, one scenario per run, each against a fresh server and cluster:
#   silent   400 connections that never send a byte, the server under a 256-descriptor limit:
#            when fresh clients are answered again
#   abandon  3,000 and then 10,000 clients that each ask for a 1,000-item list and close at once:
#            the time until a fresh request is answered, the server's peak memory and descriptors
#   noread   1,000 clients that each pipeline 20 requests for a 1.5 MB list and never read (more
#            than the sockets' buffers hold, so the server waits on its write): the server's
#            memory over time, its descriptors, and its memory once they have closed
# The time limits are the defaults unless set in the environment (TARNWICK_HEADER_TIMEOUT, ...).
#
# Usage: bench/reliability/edges.sh silent|abandon|noread
# Needs curl and python3. Prints one line per figure. Each takes two to three minutes.
set -euo pipefail
scenario=${1:?usage: edges.sh silent|abandon|noread}
[[ $scenario == silent ]] && export TARNWICK_BENCH_NOFILE=256
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
edges="python3 $root/bench/reliability/edges.py"

say() { printf '%-40s %s\n' "$1" "$2"; }
fds() { find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# The peak resident memory since the last reset_peak, in KiB.
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
reset_peak() { echo 5 >"/proc/$pid/clear_refs"; }

# 1,000 items; `description_bytes` each, so 1,400 makes the list about 1.5 MB.
seed() {
  $psql_cmd -c "DELETE FROM mst_todos" \
    -c "INSERT INTO mst_todos (title, description, user_id)
        SELECT 'item ' || n, repeat('d', $1), 1 FROM generate_series(1, 1000) AS n"
  say "list size:" "$(curl -s -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/v1/todos" | wc -c) bytes"
}

# Samples the descriptors every 100 ms while `$@` runs; prints their peak.
with_fd_peak() {
  local most=0 now
  "$@" &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do
    now=$(fds)
    ((now > most)) && most=$now
    sleep 0.1
  done
  wait "$job"
  say "  peak descriptors:" "$most"
}

case $scenario in
  silent)
    say "descriptor limit of the server:" "$(awk '/Max open files/ {print $4}' "/proc/$pid/limits")"
    $edges silent --port "$port" --token "$token" --connections 400 --seconds 150
    ;;
  abandon)
    seed 100
    for count in 3000 10000; do
      reset_peak
      say "abandoned list requests: $count" "rss before $(rss_kb) KiB"
      with_fd_peak $edges abandon --port "$port" --token "$token" --count "$count"
      say "  peak rss:" "$(peak_kb) KiB"
      sleep 2
      say "  rss after:" "$(rss_kb) KiB"
    done
    ;;
  noread)
    seed 1400
    say "rss before:" "$(rss_kb) KiB"
    reset_peak
    rm -f "$work/noread.in"
    mkfifo "$work/noread.in"
    $edges noread --port "$port" --token "$token" --connections 1000 --requests 20 \
      <"$work/noread.in" >"$work/noread.out" &
    clients=$!
    exec 7>"$work/noread.in"
    started=$(date +%s)
    while ! grep -q sent "$work/noread.out"; do sleep 0.1; done
    # Memory and descriptors every 10 s while the clients hold on, until the server has let go
    # of them (or 5 minutes).
    for _ in $(seq 1 30); do
      sleep 10
      say "  after $(($(date +%s) - started)) s:" "rss $(rss_kb) KiB, $(fds) descriptors"
      (($(fds) < 100)) && break
    done
    say "peak rss while held:" "$(peak_kb) KiB"
    exec 7>&-
    wait "$clients"
    sleep 2
    say "rss after the clients closed:" "$(rss_kb) KiB"
    ;;
  *)
    echo "edges.sh: unknown scenario $scenario" >&2
    exit 2
    ;;
esac
