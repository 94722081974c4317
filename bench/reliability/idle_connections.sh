#!/usr/bin/env bash
# 10,000 idle keep-alive connections held open while another client reads: the server's resident
# memory and the reads' throughput and 99th percentile latency, without and with them. Then
# oversized and large request bodies, and the resident memory after each batch.
#
# Usage: bench/reliability/idle_connections.sh [connections]   (default 10000)
# Needs wrk, curl and python3. Prints one line per figure. Takes about a minute.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
connections=${1:-10000}
loadgen="python3 $root/bench/reliability/loadgen.py"

curl -sf -X POST "http://127.0.0.1:$port/api/v1/todos" -H "Authorization: Bearer $token" \
  -d '{"title":"read me","description":"d","user_id":"1"}' >/dev/null

say() { printf '%-36s %s\n' "$1" "$2"; }

# wrk's "Requests/sec" and, with --latency, its "99%" line.
reads() {
  local out
  out=$(wrk -t2 -c16 -d15s --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/v1/todos/1")
  printf 'req/s %s  p99 %s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}

say "rss at start:" "$(rss_kb) KiB"
say "reads alone:" "$(reads)"
say "rss after reads:" "$(rss_kb) KiB"

mkfifo "$work/hold.in"
$loadgen hold --port "$port" --connections "$connections" --token "$token" \
  <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder=$!
exec 4>"$work/hold.in"  # held open: the holder waits for it to close
until grep -q '^held' "$work/hold.out" 2>/dev/null; do
  kill -0 "$holder" 2>/dev/null || { cat "$work/hold.out" >&2; exit 1; }
  sleep 0.5
done
say "rss with $connections idle:" "$(rss_kb) KiB"
say "reads beside $connections idle:" "$(reads)"
exec 4>&-
wait "$holder"
say "idle connections afterwards:" "$(tail -1 "$work/hold.out")"
sleep 1
say "rss after they closed:" "$(rss_kb) KiB"

for size in $((2 << 20)) $(((1 << 20) - 64)) $((2 << 20)); do
  say "200 bodies of $size bytes:" "$($loadgen bodies --port "$port" --token "$token" \
    --count 200 --size "$size")"
  say "rss after:" "$(rss_kb) KiB"
done
