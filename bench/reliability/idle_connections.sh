#!/usr/bin/env bash
# 10,000 idle keep-alive connections held open while another client reads: the server's resident
# memory, and the reads' latency (paced at 500/s) and throughput (wrk, 16 connections), without
# and with them. Then oversized and large request bodies, and the resident memory after each.
#
# Usage: bench/reliability/idle_connections.sh [connections]   (default 10000)
# Needs wrk, curl and python3. Prints one line per figure. Takes about two minutes.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
connections=${1:-10000}
loadgen="python3 $root/bench/reliability/loadgen.py"

curl -sf -X POST "http://127.0.0.1:$port/api/v1/todos" -H "Authorization: Bearer $token" \
  -d '{"title":"read me","description":"d","user_id":"1"}' >/dev/null

say() { printf '%-36s %s\n' "$1" "$2"; }

# Paced reads (500 per second), latency counted from when each was due.
paced() { $loadgen reads --port "$port" --token "$token" --rate 500 --seconds 15; }

# As many reads as 16 connections get through: wrk's "Requests/sec" and its "99%" line.
reads() {
  local out
  out=$(wrk -t2 -c16 -d15s --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/v1/todos/1")
  printf 'req/s %s  p99 %s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}

say "rss at start:" "$(rss_kb) KiB"
say "paced reads alone:" "$(paced)"
say "saturating reads alone:" "$(reads)"
say "rss after reads:" "$(rss_kb) KiB"

# Opens the idle connections and waits until all are held; release_idle closes them again.
hold_idle() {
  rm -f "$work/hold.in" "$work/hold.out"
  mkfifo "$work/hold.in"
  $loadgen hold --port "$port" --connections "$connections" --token "$token" \
    <"$work/hold.in" >"$work/hold.out" 2>&1 &
  holder=$!
  exec 4>"$work/hold.in"  # held open: the holder waits for it to close
  until grep -q '^held' "$work/hold.out" 2>/dev/null; do
    kill -0 "$holder" 2>/dev/null || { cat "$work/hold.out" >&2; exit 1; }
    sleep 0.5
  done
}
release_idle() {
  exec 4>&-
  wait "$holder"
  say "idle connections at the end:" "$(tail -1 "$work/hold.out")"
  sleep 1
}

hold_idle
say "rss with $connections idle:" "$(rss_kb) KiB"
say "paced reads beside $connections idle:" "$(paced)"
say "saturating reads beside them:" "$(reads)"
release_idle
say "rss after they closed:" "$(rss_kb) KiB"
# The freed memory stays with the allocator; a second round shows whether it is reused.
hold_idle
say "rss with $connections idle again:" "$(rss_kb) KiB"
release_idle
say "rss after they closed again:" "$(rss_kb) KiB"

for size in $((2 << 20)) $(((1 << 20) - 64)) $((2 << 20)); do
  say "200 bodies of $size bytes:" "$($loadgen bodies --port "$port" --token "$token" \
    --count 200 --size "$size")"
  say "rss after:" "$(rss_kb) KiB"
done
