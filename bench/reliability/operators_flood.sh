#!/usr/bin/env bash
# A server limited to 1,024 descriptors while 3,000 connections to the operators' port send
# nothing for 30 s (each replaced at once when the server closes it): fresh API clients and
# /readyz, one request every 100 ms each, before and during the flood.
#
# Usage: bench/reliability/operators_flood.sh
# Needs curl and python3. Takes about a minute.
export TARNWICK_BENCH_NOFILE=1024
operators_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export TARNWICK_METRICS_ADDR=127.0.0.1:$operators_port
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
floods="python3 $root/bench/reliability/floods.py"

curl -sf -X POST "http://127.0.0.1:$port/api/v1/todos" -H "Authorization: Bearer $token" \
  -d '{"title":"read me","description":"d","user_id":"1"}' >/dev/null
both() {
  $floods probe --port "$port" --target /api/v1/todos/1 --token "$token" --seconds "$1" &
  local api=$!
  $floods probe --port "$operators_port" --target /readyz --seconds "$1"
  wait "$api"
}
echo "before:"
both 5
$floods silent-flood --port "$operators_port" --connections 3000 --seconds 30 &
flood=$!
sleep 2
echo "during the flood:"
both 25
wait "$flood"
curl -s "http://127.0.0.1:$operators_port/metrics" | grep '^tarnwick_connections_closed_for_room_total'
