#!/usr/bin/env bash
# Logins whose clients have gone: N wrong-password logins (default 2,000), each on a connection
# closed right after the request is sent, then one real login. Prints the time to send them, the
# CPU time of the server's hashing threads ("bcrypt-worker") and of the whole server while they
# are handled, the number of hashes that CPU time makes (one hash's CPU measured afterwards over
# ten real logins, one after the other), and how long the real login waited.
#
#   bench/reliability/abandoned_logins.sh [N]
#
# The server reads TARNWICK_HASH_* from the environment. Loopback only; stops by itself.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
count=${1:-2000}
clk_tck=$(getconf CLK_TCK)

# utime + stime, in ticks, of the hashing threads (or of the whole server with "all").
ticks() {
  if [[ ${1:-} == all ]]; then
    sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
    return
  fi
  local total=0 task
  for task in /proc/"$pid"/task/*; do
    [[ $(cat "$task/comm" 2>/dev/null) == bcrypt-worker ]] || continue
    total=$((total + $(sed 's/^.*) //' "$task/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
# Waits until the hashing threads have been idle for a second (at most five minutes).
settled_ticks() {
  local last now
  last=$(ticks)
  for _ in $(seq 1 300); do
    sleep 1
    now=$(ticks)
    [[ $now == "$last" ]] && break
    last=$now
  done
  echo "$last"
}
login() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X POST \
    "http://127.0.0.1:$port/api/v1/login" \
    -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}"
}

echo "bench: uptime $(uptime)"
before=$(settled_ticks)
before_all=$(ticks all)
python3 - "$port" "$count" "$admin_user" <<'PY'
import socket, sys, time
port, count, user = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = '{"username":"%s","password":"wrong"}' % user
request = ("POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
           % (len(body), body)).encode()
start = time.monotonic()
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(request)
    connection.close()
print("abandoned logins: %d sent in %.2f s" % (count, time.monotonic() - start))
PY
read -r status seconds < <(login)
echo "real login right after: status $status, waited $seconds s"
after=$(settled_ticks)
after_all=$(ticks all)

calibration_start=$(ticks)
for _ in $(seq 1 10); do login >/dev/null; done
per_hash=$(( ($(settled_ticks) - calibration_start) ))
awk -v w=$((after - before)) -v a=$((after_all - before_all)) -v p="$per_hash" -v t="$clk_tck" '
  BEGIN {
    printf "hashing threads: %.2f CPU s; whole server: %.2f CPU s\n", w / t, a / t
    printf "one hash: %.1f CPU ms (ten real logins)\n", p / t * 100
    printf "hashes computed (the real login included): %.1f\n", w / (p / 10)
  }'
echo "bench: uptime $(uptime)"
