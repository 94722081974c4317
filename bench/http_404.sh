#!/usr/bin/env bash
# Throughput of the web layer's not-found path against nginx serving a 20-byte static file, both
# on loopback, measured with wrk at 64 connections for 10 s each. Prints requests per second and
# the 99th percentile latency of both, and their ratio.
#
# Usage: bench/http_404.sh [build-dir]   (default build-bench; configured here as a Release build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
connections=64
duration=10s
threads=2

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target http_404_server >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# wrk's summary: "Requests/sec: N" and, with --latency, "99% T".
measure() {
  local url=$1 out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

# The request log goes to /dev/null: nginx runs with its access log off.
tarnwick_port=$(free_port)
TARNWICK_MODE=release "$build/bench/http_404_server" ":$tarnwick_port" >/dev/null 2>"$work/tarnwick.err" &
server_pid=$!
wait_for_port "$tarnwick_port"

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/tmp"
printf '0123456789abcdefghi\n' >"$work/www/file.txt"  # 20 bytes
chmod -R a+rX "$work"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user nobody nogroup;"  # workers never run as root
cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
wait_for_port "$nginx_port"

read -r tarnwick_rps tarnwick_p99 < <(measure "http://127.0.0.1:$tarnwick_port/api/v1/nothing")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/file.txt")

printf '%-10s %12s %10s\n' "server" "req/s" "p99"
printf '%-10s %12s %10s\n' "tarnwick" "$tarnwick_rps" "$tarnwick_p99"
printf '%-10s %12s %10s\n' "nginx" "$nginx_rps" "$nginx_p99"
awk -v a="$tarnwick_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio tarnwick/nginx: %.2f\n", a / b }'
