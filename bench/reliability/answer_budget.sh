#!/usr/bin/env bash
# Clients that ask for a 10 MB list and never read it, 200 and then 2,000 of them, while two
# clients read the same list whole, one request after another: the server's peak resident memory,
# which the budget for answers waiting to be written bounds (docs/reliability.md), and how
# many lists the readers got. Before that, what connections that read a 4 MB list once and then
# stay idle hold.
#
# Usage: bench/reliability/answer_budget.sh [budget MiB]   (default: the server's own)
# Needs curl and python3. Takes about a minute.
[[ -n ${1:-} ]] && export TARNWICK_WRITE_BUDGET_MB=$1
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# About 10 MB of JSON: 4,700 items with titles of 2,000 bytes.
$psql_cmd -c "INSERT INTO mst_todos (title, description, user_id)
              SELECT repeat('t', 2000), 'd', 1 FROM generate_series(1, 4700)"
bytes=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/todos" | wc -c)
printf 'budget %s MiB, list %s bytes, rss at start %s MiB\n' "${1:-default}" "$bytes" \
  "$(($(rss_kb) / 1024))"
# Lists of up to 8 MiB leave their buffer with the connection for its next request, within a
# quarter of the budget; 200 connections that read a smaller list once and then stay idle.
$psql_cmd -c "CREATE TABLE kept AS SELECT * FROM mst_todos; DELETE FROM mst_todos WHERE id > 2000"
printf '  200 read one 4 MB list, then idle: '
python3 "$root/bench/reliability/floods.py" read-then-idle --port "$port" --token "$token" \
  --connections 200 --pid "$pid"
$psql_cmd -c "INSERT INTO mst_todos SELECT * FROM kept WHERE id > 2000; DROP TABLE kept"
sleep 2
# The readers alone first: what lists being answered hold without anyone who does not read.
for connections in 0 200 2000; do
  printf '%5d never-reading: ' "$connections"
  python3 "$root/bench/reliability/floods.py" never-read --port "$port" --token "$token" \
    --connections "$connections" --pid "$pid" --readers 2 --seconds $((15 + connections / 100))
  sleep 2
done
