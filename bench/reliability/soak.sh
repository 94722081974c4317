#!/usr/bin/env bash
# A soak: 200 items, then mixed traffic (reads, creates, updates, deletes, logins) at a steady
# rate for a while. Prints errors (there must be none), the server's resident memory every minute,
# and whether the table matches what the successful answers said.
#
# Usage: bench/reliability/soak.sh [seconds] [requests per second]   (default 600 and 100)
# Needs curl and python3.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds=${1:-600}
rate=${2:-100}

python3 "$root/bench/reliability/loadgen.py" soak --port "$port" --seconds "$seconds" \
  --rate "$rate" --token "$token" --user "$admin_user" --password "$admin_password" \
  --psql "$psql_cmd" >"$work/soak.json" &
client=$!
until grep -q '^seeded' "$work/soak.json" 2>/dev/null; do
  kill -0 "$client" 2>/dev/null || { grep -v '^seeded' "$work/soak.json" >&2; exit 1; }
  sleep 0.2
done
echo "rss at start: $(rss_kb) KiB"
for ((t = 60; t <= seconds; t += 60)); do
  sleep 60
  kill -0 "$client" 2>/dev/null || break
  echo "rss after ${t}s: $(rss_kb) KiB"
done
wait "$client"
grep -v '^seeded' "$work/soak.json"
echo "rss at end: $(rss_kb) KiB"
echo "server stderr: $(wc -c <"$work/server.err") bytes"
