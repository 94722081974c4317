#!/usr/bin/env bash
# Two Tarnwick instances behind nginx on this machine, and checks that they behave as one service:
#
#   1. a token issued by one instance is accepted by the other;
#   2. an item created through one instance is read, unchanged, through the other;
#   3. nginx spreads requests over both, and a Prometheus server (the Debian package, with a
#      configuration of its own) that scrapes both instances' operators' ports shows, through
#      its query API, that the request counters of both rose during a short load run;
#   4. during a short load run through nginx (wrk), one instance is killed (SIGKILL): nginx's
#      passive health checks (max_fails, fail_timeout) move the traffic to the other, and the only
#      failed requests are those that were in flight at the kill;
#   5. the instance, started again, takes traffic again;
#   6. during a second load run, the other instance is stopped with SIGTERM: it answers what it
#      has in flight and ends by the signal, and no request fails.
#
# Everything runs on 127.0.0.1 in a temporary directory that is removed at the end: a throwaway
# PostgreSQL cluster (scripts/pg_cluster.sh), the two instances in release mode with their
# operators' listeners on, nginx with a configuration of its own (workers as nobody when run as
# root) and Prometheus (scraping every second, its data in the directory, kept for an hour). The load run is bounded
# (LOAD_SECONDS, default 8; LOAD_CONNECTIONS, default 16). Exit status 0 when every check passed,
# 1 at the first failed check, with the logs of the failing part on standard error.
#
# The server comes from build/ (Release, built when needed) unless TARNWICK_BINARY names one;
# tarnwick-admin is expected beside it. nginx-light, wrk, curl and jq are installed when missing
# (prometheus by scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

load_seconds=${LOAD_SECONDS:-8}
load_connections=${LOAD_CONNECTIONS:-16}
kill_after=$((load_seconds * 3 / 8))  # the kill lands early, so most of the run is failover
fail_timeout=2                        # nginx: how long a failed instance is left alone

say() { echo "cluster: $*" >&2; }
fail() {
  say "FAIL: $*"
  exit 1
}

# --- tools ------------------------------------------------------------------------------------

install_missing() {
  local missing=() package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  say "installing ${missing[*]}"
  local sudo=() policy=/usr/sbin/policy-rc.d made_policy=false
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null ||
      fail "missing Debian packages: ${missing[*]}; installing them needs root and there is no sudo: as root run: apt-get install ${missing[*]}"
    sudo=(sudo)
  fi
  # Installing nginx would start the system's own nginx on port 80; only ours is wanted.
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    made_policy=true
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
  $made_policy && "${sudo[@]}" rm -f "$policy"
  return 0
}

scripts/setup.sh
install_missing nginx-light wrk curl jq
prometheus_bin=$(command -v prometheus || echo /usr/bin/prometheus)
[[ -x "$prometheus_bin" ]] || fail "no prometheus binary"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || fail "no nginx binary"

if [[ -n "${TARNWICK_BINARY:-}" ]]; then
  server_bin=$TARNWICK_BINARY
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target tarnwick tarnwick-admin >&2
  server_bin=$root/build/tarnwick
fi
admin_bin=$server_bin-admin
[[ -x "$server_bin" && -x "$admin_bin" ]] || fail "missing $server_bin or $admin_bin"

# --- the work directory and the way out -------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-cluster.XXXXXX")
chmod 755 "$work"  # the postgres user and nginx's workers pass through it
declare -A pids=()

# shellcheck disable=SC2317 # invoked by the trap
cleanup() {
  local name
  # nginx first, and gently: its master ends its workers only when it is not killed outright.
  if [[ -n "${pids[nginx]:-}" ]]; then
    kill -TERM "${pids[nginx]}" 2>/dev/null || true
    wait "${pids[nginx]}" 2>/dev/null || true
    unset 'pids[nginx]'
  fi
  for name in "${!pids[@]}"; do
    kill -KILL "${pids[$name]}" 2>/dev/null || true
    wait "${pids[$name]}" 2>/dev/null || true
  done
  scripts/pg_cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
  local file
  for file in "$@"; do
    [[ -s "$file" ]] || continue
    echo "--- ${file#"$work"/} (last lines)" >&2
    tail -n 20 "$file" >&2
  done
}

# Waits up to 20 s until 127.0.0.1:$1 accepts connections; gives up early once the process $2
# (when given) has ended.
wait_for_port() {
  local port=$1 pid=${2:-} i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# --- PostgreSQL -------------------------------------------------------------------------------

scripts/pg_cluster.sh init "$work/pg" --no-sync
pg_port=$(scripts/pg_cluster.sh start-free "$work/pg" --no-sync) ||
  fail "the PostgreSQL server did not start"
# The instances connect as a role of their own that owns the database, with a password.
db_password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
scripts/pg_cluster.sh add-database "$work/pg" "$pg_port" todo_db tarnwick <<<"$db_password"

# --- the instances ----------------------------------------------------------------------------

key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')  # one signing key for every instance
# Ports come from below the kernel's range for outgoing connections, where other work on the
# machine does not take them by the thousand; one that another process takes between the probe
# and the bind is replaced by the next free one (take_port, and the retries below).
declare -A ports=()
next_port=$(scripts/pg_cluster.sh random-port)
take_port() {  # NAME
  ports[$1]=$(scripts/pg_cluster.sh free-port "$next_port")
  next_port=$((ports[$1] + 1))
}
for name in a b nginx a_ops b_ops prometheus; do
  take_port "$name"
done
# Whether a failed start's log says that its port was taken.
port_was_taken() { grep -qi 'address already in use' "$@" 2>/dev/null; }

write_env() {  # NAME
  local name=$1
  mkdir -p "$work/$name"
  cat >"$work/$name/.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$pg_port
DB_NAME=todo_db
DB_USER=tarnwick
DB_PASSWORD=$db_password
API_PORT=${ports[$name]}
JWT_SIGNATURE_KEY=$key
TARNWICK_METRICS_ADDR=127.0.0.1:${ports[${name}_ops]}
ENV
}
write_env a
write_env b

# Both hosts migrate at once, as a deploy's would: the lock lets one make the schema while the
# other waits and then finds nothing left to do.
migrate_pids=()
for name in a b; do
  (cd "$work/$name" && exec "$admin_bin" migrate) >"$work/$name/migrate.log" 2>&1 &
  migrate_pids+=($!)
done
for index in 0 1; do
  wait "${migrate_pids[$index]}" || {
    show_logs "$work/$([[ $index == 0 ]] && echo a || echo b)/migrate.log"
    fail "tarnwick-admin migrate failed"
  }
done

# start_instance NAME [--same-ports]: a first start moves to other ports when one was taken; a
# restart keeps them, since nginx and Prometheus know them by then.
start_instance() {
  local name=$1 attempt
  for attempt in 1 2 3 4 5; do
    (cd "$work/$name" && TARNWICK_MODE=release exec "$server_bin") \
      >>"$work/$name/requests.log" 2>>"$work/$name/stderr.log" &
    pids[$name]=$!
    wait_for_port "${ports[$name]}" "${pids[$name]}" && return 0
    if [[ ${2:-} != --same-ports ]] && ((attempt < 5)) && port_was_taken "$work/$name/stderr.log"; then
      say "a port of instance $name was taken; trying others"
      take_port "$name"
      take_port "${name}_ops"
      write_env "$name"
      continue
    fi
    show_logs "$work/$name/stderr.log"
    fail "instance $name did not open port ${ports[$name]}"
  done
}

printf 'operator-password\n' | (cd "$work/a" && "$admin_bin" create-user --username operator \
  --role admin) >/dev/null
admin_id=$(cd "$work/a" && "$admin_bin" list-users --role admin | awk -F '\t' 'NR == 2 { print $1 }')
[[ -n "$admin_id" ]] || fail "tarnwick-admin made no administrator"

start_instance a
start_instance b
say "instances: a on ${ports[a]}, b on ${ports[b]}; PostgreSQL on $pg_port"

# --- nginx ------------------------------------------------------------------------------------

mkdir -p "$work/nginx"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user nobody nogroup;"
write_nginx_conf() {
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  # Per request: end time, time taken (both in seconds), status, which instances were tried
  # and what each gave, method and path.
  log_format lb '\$msec \$request_time \$status "\$upstream_addr" "\$upstream_status" \$request_method \$uri';
  access_log $work/nginx/access.log lb;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;

  upstream tarnwick {
    server 127.0.0.1:${ports[a]} max_fails=1 fail_timeout=${fail_timeout}s;
    server 127.0.0.1:${ports[b]} max_fails=1 fail_timeout=${fail_timeout}s;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:${ports[nginx]};
    location / {
      proxy_pass http://tarnwick;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_connect_timeout 1s;
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 2;
    }
  }
}
CONF
}
for attempt in 1 2 3 4 5; do
  write_nginx_conf
  "$nginx_bin" -t -q -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" ||
    fail "nginx refused its configuration"
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
    >"$work/nginx/stdout.log" 2>&1 &
  pids[nginx]=$!
  wait_for_port "${ports[nginx]}" "${pids[nginx]}" && break
  if ((attempt < 5)) && port_was_taken "$work/nginx/error.log" "$work/nginx/stdout.log"; then
    say "the port of nginx was taken; trying another"
    take_port nginx
    continue
  fi
  show_logs "$work/nginx/error.log"
  fail "nginx did not open port ${ports[nginx]}"
done
say "nginx on ${ports[nginx]}"

# --- HTTP helpers -----------------------------------------------------------------------------

# call PORT METHOD PATH [BODY [TOKEN]]: prints the status, then the body on the next line.
call() {
  local port=$1 method=$2 path=$3 body=${4:-} token=${5:-} args=()
  [[ -n "$token" ]] && args+=(-H "Authorization: Bearer $token")
  [[ -n "$body" ]] && args+=(--data-binary "$body")
  rm -f "$work/body"
  curl -sS --max-time 10 -X "$method" "${args[@]}" -w '%{http_code}\n' -o "$work/body" \
    "http://127.0.0.1:$port$path" || echo 000
  cat "$work/body" 2>/dev/null || true
}

expect_status() {  # WANT RESPONSE WHAT
  local want=$1 response=$2 what=$3
  [[ "${response%%$'\n'*}" == "$want" ]] || fail "$what: wanted $want, got: $response"
}

# --- 1 and 2: one service over two processes --------------------------------------------------

login=$(call "${ports[a]}" POST /api/v1/login '{"username":"operator","password":"operator-password"}')
expect_status 200 "$login" "login through a"
token=$(sed -n 2p <<<"$login" | sed -E 's/^\{"token":"([^"]+)"\}$/\1/')
expect_status 200 "$(call "${ports[b]}" GET /api/v1/users "" "$token")" "a's token at b"
expect_status 401 "$(call "${ports[b]}" GET /api/v1/users "" "${token}x")" "a changed token at b"
say "ok: a token issued by a is accepted by b"

created=$(call "${ports[a]}" POST /api/v1/todos \
  "{\"title\":\"shared\",\"description\":\"made through a\",\"user_id\":\"$admin_id\"}" "$token")
expect_status 201 "$created" "create through a"
todo_id=$(sed -n 2p <<<"$created" | sed -E 's/^\{"id":"([0-9]+)".*/\1/')
through_a=$(call "${ports[a]}" GET "/api/v1/todos/$todo_id" "" "$token")
through_b=$(call "${ports[b]}" GET "/api/v1/todos/$todo_id" "" "$token")
expect_status 200 "$through_b" "read through b"
[[ "$through_a" == "$through_b" ]] || fail "a and b read item $todo_id differently"
[[ "$through_b" == *'"title":"shared","description":"made through a"'* ]] ||
  fail "b read another item: $through_b"
say "ok: item $todo_id created through a reads the same through b"

# --- 3: nginx spreads the requests ------------------------------------------------------------

for ((i = 0; i < 10; i++)); do
  expect_status 200 "$(call "${ports[nginx]}" GET "/api/v1/todos/$todo_id" "" "$token")" \
    "read through nginx"
done
for name in a b; do
  grep -q "\"127.0.0.1:${ports[$name]}\" \"200\"" "$work/nginx/access.log" ||
    fail "nginx sent no request to instance $name"
done
say "ok: nginx sends requests to both instances"

# --- 4: an instance dies under load -----------------------------------------------------------

cat >"$work/load.lua" <<'LUA'
-- Half reads of one item, half creations: reads that were in flight at a kill can be retried by
-- nginx, creations cannot, so both kinds of failover show.
local token, item, owner, n
function init(args)
  token, item, owner, n = args[1], args[2], args[3], 0
end
function request()
  n = n + 1
  local headers = { ["Authorization"] = "Bearer " .. token }
  if n % 2 == 0 then
    return wrk.format("POST", "/api/v1/todos", headers,
      '{"title":"load","description":"wrk","user_id":"' .. owner .. '"}')
  end
  return wrk.format("GET", "/api/v1/todos/" .. item, headers)
end
LUA

# A load run through nginx in the background: wrk with load.lua for load_seconds. finish_load
# waits for it; load_failures prints what wrk counted as failed (non-2xx answers, socket errors).
start_load() {
  lines_before=$(wc -l <"$work/nginx/access.log")
  wrk -t 2 -c "$load_connections" -d "${1:-$load_seconds}s" --timeout 5s -s "$work/load.lua" \
    "http://127.0.0.1:${ports[nginx]}" -- "$token" "$todo_id" "$admin_id" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  pids[wrk]=$wrk_pid
}
finish_load() {
  wait "$wrk_pid" || fail "wrk failed: $(cat "$work/wrk.out")"
  unset 'pids[wrk]'
}
load_failures() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i }
       END { print n + 0 }' "$work/wrk.out"
}
# --- 3b: Prometheus sees both instances count the load --------------------------------------

for name in a b; do
  expect_status 200 "$(call "${ports[${name}_ops]}" GET /readyz)" "instance $name ready"
done
mkdir -p "$work/prometheus"
cat >"$work/prometheus/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tarnwick
    static_configs:
      - targets: ['127.0.0.1:${ports[a_ops]}', '127.0.0.1:${ports[b_ops]}']
CONF
for attempt in 1 2 3 4 5; do
  "$prometheus_bin" --config.file="$work/prometheus/prometheus.yml" \
    --storage.tsdb.path="$work/prometheus/data" --storage.tsdb.retention.time=1h \
    --web.listen-address="127.0.0.1:${ports[prometheus]}" --log.level=warn \
    >"$work/prometheus/stdout.log" 2>"$work/prometheus/stderr.log" &
  pids[prometheus]=$!
  wait_for_port "${ports[prometheus]}" "${pids[prometheus]}" && break
  if ((attempt < 5)) && port_was_taken "$work/prometheus/stderr.log"; then
    say "the port of Prometheus was taken; trying another"
    take_port prometheus
    continue
  fi
  show_logs "$work/prometheus/stderr.log"
  fail "Prometheus did not open port ${ports[prometheus]}"
done
# prom_query QUERY: "instance value" per series of an instant query, sorted.
prom_query() {
  curl -sS --max-time 5 "http://127.0.0.1:${ports[prometheus]}/api/v1/query" \
    --data-urlencode "query=$1" | jq -r '.data.result[] | "\(.metric.instance) \(.value[1])"' |
    sort
}
targets_up=0
for ((i = 0; i < 100 && targets_up < 2; i++)); do
  sleep 0.2
  targets_up=$(prom_query 'up{job="tarnwick"} == 1' 2>/dev/null | wc -l) || targets_up=0
done
((targets_up == 2)) || {
  show_logs "$work/prometheus/stderr.log"
  fail "Prometheus does not scrape both instances"
}
sleep 1.5  # a scrape after the requests so far
requests='sum by (instance) (tarnwick_http_requests_total{job="tarnwick"})'
before=$(prom_query "$requests")
start_load 3
finish_load
sleep 2.5  # at least one scrape of each instance after the run
after=$(prom_query "$requests")
for name in a b; do
  target="127.0.0.1:${ports[${name}_ops]}"
  was=$(awk -v t="$target" '$1 == t { print $2 }' <<<"$before")
  now=$(awk -v t="$target" '$1 == t { print $2 }' <<<"$after")
  [[ -n "$was" && -n "$now" ]] || fail "Prometheus has no request count of $name: '$before' / '$after'"
  awk -v a="$was" -v b="$now" 'BEGIN { exit !(b > a) }' ||
    fail "the request count of $name did not rise during the load: $was -> $now"
  say "Prometheus: requests counted by $name rose from $was to $now during the load"
done
say "ok: Prometheus scrapes both instances and sees the load on both"

# --- 4 (continued) ----------------------------------------------------------------------------

start_load
sleep "$kill_after"
kill_sent=$(date +%s.%N)
kill -KILL "${pids[a]}"
wait "${pids[a]}" 2>/dev/null || true
a_dead=$(date +%s.%N)
unset 'pids[a]'
finish_load
tail -n +"$((lines_before + 1))" "$work/nginx/access.log" >"$work/nginx/access.log.load"

# The requests of the run. A failed one must have been in flight at the kill: started before the
# instance was gone (its sockets accept until the kernel has torn the process down, which the
# `wait` above sees end) and ended after the kill was sent. nginx's times have millisecond steps,
# and nginx needs a moment to see the connections it keeps to the dead instance close: hence the
# small margins. A 499 is no failure: wrk closed the connection when its time was up.
read -r total failed failed_outside retried after_kill served_by_dead < <(
  awk -v kill_sent="$kill_sent" -v dead="$a_dead" -v dead_addr="127.0.0.1:${ports[a]}" '
    {
      end = $1; start = $1 - $2; status = $3; addr = $4; gsub(/"/, "", addr)
      total++
      if (status !~ /^2/ && status != 499) {
        failed++
        if (start > dead + 0.05 || end < kill_sent - 0.002) outside++
      }
      if (addr ~ /,/) retried++
      if (start > dead + 0.05) {
        after++
        if (addr == dead_addr && status ~ /^2/) by_dead++
      }
    }
    END {
      printf "%d %d %d %d %d %d\n", total, failed, outside, retried, after, by_dead
    }
  ' "$work/nginx/access.log.load")
gone_ms=$(awk -v a="$kill_sent" -v b="$a_dead" 'BEGIN { printf "%d", (b - a) * 1000 }')
wrk_failed=$(load_failures)
say "load: $total requests in ${load_seconds}s over $load_connections connections;" \
  "a killed (SIGKILL) after ${kill_after}s, gone ${gone_ms} ms later; $failed failed;" \
  "$retried passed on to b by nginx; $after_kill started after the kill"
((total > 0 && after_kill > 0)) || fail "no traffic after the kill: $(cat "$work/wrk.out")"
((served_by_dead == 0)) || fail "$served_by_dead requests answered by the dead instance"
((failed_outside == 0)) || {
  show_logs "$work/nginx/access.log.load" "$work/nginx/error.log"
  fail "$failed_outside failed requests were not in flight at the kill"
}
((failed <= load_connections)) || fail "$failed failed requests, more than $load_connections in flight"
((wrk_failed == failed)) || fail "wrk counted $wrk_failed failures, nginx $failed: $(cat "$work/wrk.out")"
say "ok: traffic moved to b; the only failures were the $failed requests in flight at the kill"

# --- 5: the instance comes back ---------------------------------------------------------------

start_instance a --same-ports
cp "$work/a/requests.log" "$work/a/requests.log.before"
sleep "$fail_timeout"  # nginx leaves a failed instance alone for fail_timeout
back=false
for ((i = 0; i < 40; i++)); do
  expect_status 200 "$(call "${ports[nginx]}" GET "/api/v1/todos/$todo_id" "" "$token")" \
    "read through nginx after the restart"
  if ! cmp -s "$work/a/requests.log" "$work/a/requests.log.before"; then
    back=true
    break
  fi
  sleep 0.25
done
$back || fail "the restarted instance a took no request through nginx"
say "ok: a, started again, takes traffic through nginx again"

# --- 6: an instance stopped with SIGTERM under load loses nothing -----------------------------

# The stopped instance closes its listening socket at once (nginx's next connection to it is
# refused and goes to a), answers what it has in flight with "Connection: close", closes its idle
# connections and then ends by the signal.
start_load
sleep "$kill_after"
term_sent=$(date +%s.%N)
kill -TERM "${pids[b]}"
b_status=0
wait "${pids[b]}" 2>/dev/null || b_status=$?
b_gone=$(date +%s.%N)
unset 'pids[b]'
finish_load
tail -n +"$((lines_before + 1))" "$work/nginx/access.log" >"$work/nginx/access.log.stop"
# 499: wrk itself closed a connection with a request in flight when its time was up.
read -r total failed retried < <(awk '
    { total++; if ($3 !~ /^2/ && $3 != 499) failed++; if ($4 ~ /,/) retried++ }
    END { printf "%d %d %d\n", total, failed, retried }' "$work/nginx/access.log.stop")
stop_ms=$(awk -v a="$term_sent" -v b="$b_gone" 'BEGIN { printf "%d", (b - a) * 1000 }')
wrk_failed=$(load_failures)
say "load: $total requests in ${load_seconds}s over $load_connections connections;" \
  "b stopped (SIGTERM) after ${kill_after}s, ended ${stop_ms} ms later with status $b_status;" \
  "$failed failed; $retried passed on to a by nginx"
((b_status == 128 + 15)) || fail "b ended with status $b_status, not by SIGTERM (143)"
((failed == 0 && wrk_failed == 0)) || {
  show_logs "$work/nginx/access.log.stop" "$work/nginx/error.log" "$work/b/stderr.log"
  fail "$failed requests failed through nginx ($wrk_failed seen by wrk) while b stopped"
}
say "ok: b stopped by SIGTERM under load; no request was lost"
say "all checks passed"
