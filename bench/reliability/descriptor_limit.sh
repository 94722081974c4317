#!/usr/bin/env bash
# A server limited to 1,024 descriptors under 50,000 connection attempts, each of which makes one
# request and then holds its kept-alive connection idle, while a fresh client asks for one item
# every 100 ms: how long the fresh clients wait for their answers. Once with the default cap on
# connections, once with the cap above the limit (room is then made when accepting fails).
#
# Usage: bench/reliability/descriptor_limit.sh [cap]   (default: the server's own)
# Needs curl and python3. Takes about a minute.
export TARNWICK_BENCH_NOFILE=1024
[[ -n ${1:-} ]] && export TARNWICK_MAX_CONNECTIONS=$1
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
floods="python3 $root/bench/reliability/floods.py"

curl -sf -X POST "http://127.0.0.1:$port/api/v1/todos" -H "Authorization: Bearer $token" \
  -d '{"title":"read me","description":"d","user_id":"1"}' >/dev/null
echo "cap ${1:-default}, descriptor limit 1024"
$floods probe --port "$port" --target /api/v1/todos/1 --token "$token" --seconds 5
$floods idle-flood --port "$port" --attempts 50000 --parallel 4000 &
flood=$!
$floods probe --port "$port" --target /api/v1/todos/1 --token "$token" --seconds 30
wait "$flood"
grep -c 'Accept error' "$work/server.err" | sed 's/^/accept error episodes: /'
$floods probe --port "$port" --target /api/v1/todos/1 --token "$token" --seconds 3
