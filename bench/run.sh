#!/usr/bin/env bash
# The benchmark suite: one command, bounded in time, loopback only. About five minutes for one
# build; about ten for two builds compared in one run (BENCH_BASELINE, below), plus the first
# build of each revision.
#
#   bench/run.sh [OUT_DIR]        default OUT_DIR: bench/out/<date-time>
#
# It installs what it misses (wrk, nginx-light, gnuplot-nox, curl, jq, procps) with apt-get,
# builds the server (Release, build-bench/), starts a throwaway PostgreSQL cluster, seeds it (an
# administrator, 100 users, 10,000 items; a second database with exactly 100 items for the small
# list), starts the server on each database, logs in as the administrator and then runs one step
# after another with wrk, each for BENCH_SECONDS (10) after a warm-up of BENCH_WARMUP (2):
#
#   not_found          GET /api/v1/nothing (the router's 404, no handler)           64 conns
#   read_one           GET /todos/:id, random ids                                   64 conns
#   read_one_32        the same at 32 conns, the baseline of read_under_flood
#   list_small         GET /todos on exactly 100 items                              16 conns
#   list_large         GET /todos on 10,000 items                                    4 conns
#   create             POST /todos (the table cut back to its 10,000 seeded items first)  32 conns
#   update             PUT /todos/:id, random ids                                   32 conns
#   auth_fail          GET /todos/1 with a token whose signature is wrong           64 conns
#   login              POST /login, random users                                     8 conns
#   user_read          GET /users/1                                                 32 conns
#   read_under_flood   read_one at 32 conns while 16 conns flood POST /login
#   user_read_under_flood  user_read at 32 conns under the same flood
#
# and, in the same run, each right before the steps it bounds, the ceilings: nginx serving a static
# file of 20 bytes and one as large as one item (64 conns; again before auth_fail), pgbench
# running the service's own statements (-M prepared; the Get SELECT at 16 clients one statement
# at a time and at 4 clients in pipelines of 8, the list SELECT on 100 rows at 16 clients, the
# INSERT and the UPDATE at 32), and bcrypt cost-10 hashes per second with 2 threads
# (bench/bcrypt_rate.cpp over libxcrypt; taken just before and after the login step and
# averaged). Last, the server's peak memory while listing 10,000 and 100,000 items, with the
# lists checked against the table.
#
# Per step: req/s, p50, p99, p99.9, max, non-2xx responses (wrk counts status >= 400; the service
# sends no 3xx here), CPU time per request of the server and of all PostgreSQL processes (from
# /proc) and their sum, and the server's peak resident memory (VmHWM, reset before each step).
# The pipelined ceiling counts statements: statements/s and PostgreSQL CPU per statement, its
# latencies those of one pipeline of 8.
# Output in OUT_DIR: results.md (the CPU headline, goals, tables), results.json, chart.png.
#
# Two builds in one run: BENCH_BASELINE=<git rev> builds that revision (git archive into
# build-bench-rev/<commit>/, Release, kept for the next run) and runs every chosen service step
# against it and against the candidate, both on the same database, alternately: BENCH_ROUNDS
# rounds (default 2) of BENCH_SECONDS (default 5 then) per build, in the order baseline,
# candidate, candidate, baseline, ..., so that load coming and going on a shared machine falls on
# both alike. Every round is reported, and each step's figure per build sums its rounds. The
# candidate is the working tree, or BENCH_CANDIDATE=<git rev> built the same way, or
# BENCH_SERVER=<binary>. BENCH_BASELINE_ENV / BENCH_CANDIDATE_ENV ("NAME=VALUE ...") set the
# server's environment of one side only, so one build can be compared with a lever switched off.
# The goals that compare with the baseline need this mode; the ceilings run once.
#
# The server reads TARNWICK_IO_THREADS, TARNWICK_DB_POOL_SIZE and TARNWICK_DB_PREPARE from the
# environment, so levers can be compared run against run. The cluster runs without fsync
# (BENCH_PG_SYNC=1 keeps it): the figures are about this code, not about the disk.
# BENCH_PROFILE=perf records each server during each measured run (perf record -g, into
# OUT_DIR/perf-<step>[-<build>].data), BENCH_PROFILE=callgrind runs the servers under callgrind;
# bench/profile.sh uses these and prints the top entries. BENCH_PROFILE=syscalls counts each
# server's system calls during each measured run (perf stat on the kernel's syscall tracepoints)
# and appends them, with the run's request count, to OUT_DIR/syscalls.tsv; bench/syscalls.sh
# prints them per request.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=${1:-$root/bench/out/$(date +%Y%m%d-%H%M%S)}
baseline_rev=${BENCH_BASELINE:-}
if [[ -n $baseline_rev ]]; then
  seconds=${BENCH_SECONDS:-5}
  rounds=${BENCH_ROUNDS:-2}
  variants=(base new)
else
  seconds=${BENCH_SECONDS:-10}
  rounds=${BENCH_ROUNDS:-1}
  variants=("")
fi
ceiling_seconds=${BENCH_CEILING_SECONDS:-10}
warmup=${BENCH_WARMUP:-2}
profile=${BENCH_PROFILE:-}
build=$root/build-bench
password=bench-password
mkdir -p "$out"
out=$(cd "$out" && pwd)

log() { echo "bench: $*" >&2; }
# BENCH_ONLY="read_one pgbench_get ..." runs only the named steps (for comparing one lever).
wanted() { [[ -z ${BENCH_ONLY:-} || " $BENCH_ONLY " == *" $1 "* ]]; }

# --- tools ---------------------------------------------------------------------------------------
install_missing() {
  local missing=() pair command package
  for pair in "$@"; do
    command=${pair%%:*}
    package=${pair#*:}
    command -v "$command" >/dev/null 2>&1 || [[ -x /usr/sbin/$command ]] || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  log "installing ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >/dev/null
}
scripts/setup.sh
install_missing wrk:wrk nginx:nginx-light gnuplot:gnuplot-nox curl:curl jq:jq pgrep:procps
case $profile in
  perf) install_missing perf:linux-perf ;;
  callgrind) install_missing valgrind:valgrind ;;
esac
PATH=$PATH:/usr/sbin

# Release build of SOURCE_DIR in SOURCE_DIR/build-bench; ccache, where installed, shares objects
# between revisions (paths are relative to the source directory).
# Plain cmake arguments rather than the presets: the revisions compared may predate them.
build_tree() {  # SOURCE_DIR
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CCACHE_BASEDIR=$1 cmake -S "$1" -B "$1/build-bench" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
  CCACHE_BASEDIR=$1 cmake --build "$1/build-bench" -j2 --target tarnwick >/dev/null
}
# A revision is exported with git archive, so no checkout or worktree of it is touched, and its
# build is kept under build-bench-rev/<commit>/ for the next run.
build_rev() {  # REV -> prints the server binary
  local commit dir
  commit=$(git rev-parse --verify "$1^{commit}")
  dir=$root/build-bench-rev/$commit
  if [[ ! -x $dir/build-bench/tarnwick ]]; then
    log "building $1 (${commit:0:7}; Release, ${dir#"$root"/}/build-bench/)"
    rm -rf "$dir"
    mkdir -p "$dir"
    git archive "$commit" | tar -x -C "$dir"
    build_tree "$dir"
  fi
  echo "$dir/build-bench/tarnwick"
}

# The schema comes from this checkout's tool, whichever builds are compared; their servers skip
# the check of the schema's version (TARNWICK_DB_SCHEMA_CHECK_TIMEOUT=0 below), so that an older
# build can be measured on it.
log "building the schema tool (Release, build-bench/)"
migrate_launcher=()
command -v ccache >/dev/null && migrate_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CCACHE_BASEDIR=$root cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  "${migrate_launcher[@]}" >/dev/null
CCACHE_BASEDIR=$root cmake --build "$build" -j2 --target tarnwick-admin >/dev/null

declare -A server_bin=() server_env=() build_label=()
if [[ -n ${BENCH_SERVER:-} ]]; then
  server_bin[new]=$BENCH_SERVER
  build_label[new]=$BENCH_SERVER
elif [[ -n ${BENCH_CANDIDATE:-} ]]; then
  server_bin[new]=$(build_rev "$BENCH_CANDIDATE")
  build_label[new]="$BENCH_CANDIDATE ($(git rev-parse --short "$BENCH_CANDIDATE^{commit}"))"
else
  log "building (Release, build-bench/)"
  build_tree "$root"
  server_bin[new]=$build/tarnwick
  build_label[new]="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo +dirty)"
fi
server_env[new]=${BENCH_CANDIDATE_ENV:-}
if [[ -n $baseline_rev ]]; then
  server_bin[base]=$(build_rev "$baseline_rev")
  build_label[base]="$baseline_rev ($(git rev-parse --short "$baseline_rev^{commit}"))"
  server_env[base]=${BENCH_BASELINE_ENV:-}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
chmod 755 "$work"
g++ -O2 -std=c++23 -Wall -Wextra -Werror -o "$work/bcrypt_rate" bench/bcrypt_rate.cpp -lcrypt \
  -pthread

# --- cleanup: only what this script started ------------------------------------------------------
pids=()
cluster=$work/pg
autogroup_file=/proc/sys/kernel/sched_autogroup_enabled
autogroup_before=$(cat "$autogroup_file" 2>/dev/null || echo "")
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/pg_cluster.sh stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "$work"
  if [[ -n $autogroup_before && $(cat "$autogroup_file") != "$autogroup_before" ]]; then
    echo "$autogroup_before" >"$autogroup_file"
  fi
}
trap cleanup EXIT
# A signal ends the script through exit, so that the cleanup runs then too.
trap 'exit 143' TERM
trap 'exit 130' INT

# Every PostgreSQL backend starts a session of its own, so with the kernel's autogroups each one
# is scheduled as a group against the whole rest of the machine; a backend that mostly sleeps
# then waits up to hundreds of milliseconds for a core when it wakes (docs/performance.md).
# BENCH_AUTOGROUP=0 switches autogroups off for the run (as root) and back on afterwards.
if [[ -n ${BENCH_AUTOGROUP:-} && -n $autogroup_before ]]; then
  echo "$BENCH_AUTOGROUP" >"$autogroup_file"
fi

free_port() { scripts/pg_cluster.sh free-port $((20000 + RANDOM % 30000)); }

wait_for_port() {  # PORT [TENTHS OF A SECOND]
  local _
  for _ in $(seq 1 "${2:-100}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  log "nothing listens on port $1"
  return 1
}

# --- PostgreSQL ----------------------------------------------------------------------------------
pgbin=$(scripts/pg_cluster.sh bindir)
sync_flag=--no-sync
[[ ${BENCH_PG_SYNC:-0} == 1 ]] && sync_flag=""
scripts/pg_cluster.sh init "$cluster" $sync_flag
# start-free tries another port when the probed one is taken before the server binds it.
pg_port=$(scripts/pg_cluster.sh start-free "$cluster" $sync_flag)
postmaster=$(head -n 1 "$cluster/data/postmaster.pid")

# psql as the superuser (with the cluster's password file); the servers connect as the role
# tarnwick_bench, which owns their databases.
psql_db() {
  local db=$1
  shift
  PGPASSFILE=$(scripts/pg_cluster.sh passfile "$cluster") \
    "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d "$db" "$@"
}
db_password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
# BENCH_PG_SLOW_MS=N logs statements slower than N ms; the cluster's log ends up in OUT_DIR.
if [[ -n ${BENCH_PG_SLOW_MS:-} ]]; then
  psql_db postgres -c "ALTER SYSTEM SET log_min_duration_statement = ${BENCH_PG_SLOW_MS}" \
    -c "SELECT pg_reload_conf()" >/dev/null
fi

log "seeding"
hash=$("$work/bcrypt_rate" hash "$password")
seed() {
  local db=$1 items=$2
  scripts/pg_cluster.sh add-database "$cluster" "$pg_port" "$db" tarnwick_bench <<<"$db_password"
  (cd "$work" && : >.env && DB_HOST=127.0.0.1 DB_PORT=$pg_port DB_NAME=$db DB_USER=tarnwick_bench \
    DB_PASSWORD=$db_password JWT_SIGNATURE_KEY=unused "$build/tarnwick-admin" migrate >/dev/null)
  # Ids are deterministic in a fresh table: the administrator is 1, user001..user100 are 2..101,
  # and item n belongs to user 2 + n % 100 (the wrk script relies on it for updates).
  psql_db "$db" \
    -c "INSERT INTO mst_user (username, password, role) VALUES ('admin', '$hash', 'admin')" \
    -c "INSERT INTO mst_user (username, password, role)
          SELECT format('user%s', lpad(n::text, 3, '0')), '$hash', 'user'
          FROM generate_series(1, 100) n ORDER BY n" \
    -c "INSERT INTO mst_todos (title, description, user_id)
          SELECT format('Item %s: write the weekly report', n),
                 format('Collect the figures of week %s and send them to the team', n % 52 + 1),
                 2 + n % 100
          FROM generate_series(1, $items) n ORDER BY n" \
    -c "VACUUM ANALYZE"
}
seed todo_db 10000
seed todo_small 100

# --- servers -------------------------------------------------------------------------------------
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
# BUILD is base or new, or empty in single-build mode (the candidate then).
start_server() {  # NAME DB BUILD -> prints "PID PORT"
  local name=$1 db=$2 variant=$3 port dir wrapper=()
  port=$(free_port)
  dir=$work/server-$name
  mkdir -p "$dir"
  cat >"$dir/.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$pg_port
DB_NAME=$db
DB_USER=tarnwick_bench
DB_PASSWORD=$db_password
JWT_SIGNATURE_KEY=$key
API_PORT=$port
ENV
  # The request log goes to /dev/null, as nginx runs with its access log off; BENCH_KEEP_LOG=1
  # keeps it in OUT_DIR (each line holds the time the server took).
  local log_file=/dev/null
  [[ ${BENCH_KEEP_LOG:-0} == 1 ]] && log_file=$out/server-$name.log
  [[ $profile == callgrind ]] &&
    wrapper=(valgrind --tool=callgrind -q --instr-atstart=no
      "--callgrind-out-file=$out/callgrind-$name.out")
  # shellcheck disable=SC2086 # the build's settings are NAME=VALUE words
  (cd "$dir" && exec env ${server_env[${variant:-new}]} TARNWICK_MODE=release \
    TARNWICK_DB_SCHEMA_CHECK_TIMEOUT=0 "${wrapper[@]}" \
    "${server_bin[${variant:-new}]}" >"$log_file" 2>"$out/server-$name.err") &
  echo "$! $port"
}
# One after the other: a port is only taken once its server listens, and the next free-port scan
# must see it. Servers are named main and small, with -base and -new in two-build mode.
declare -A server_pid=() server_port=()
for variant in "${variants[@]}"; do
  for pair in main:todo_db small:todo_small; do
    name=${pair%%:*}${variant:+-$variant}
    read -r pid port < <(start_server "$name" "${pair#*:}" "$variant")
    pids+=("$pid")
    server_pid[$name]=$pid
    server_port[$name]=$port
    wait_for_port "$port" "$([[ $profile == callgrind ]] && echo 600 || echo 100)"
  done
done
main=main${variants[-1]:+-${variants[-1]}}  # the candidate's
base=http://127.0.0.1:${server_port[$main]}

token=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$base/api/v1/login" | jq -r .token)
[[ -n $token && $token != null ]] || {
  log "administrator login failed"
  exit 1
}
# Same header and claims, first signature character changed: the whole verification runs and
# fails. (The last character carries bits beyond the signature's 32 bytes, which a decoder may
# drop: changing it can leave the signature as it was.)
signature=${token##*.}
bad_token=${token%.*}.$([[ ${signature:0:1} == A ]] && echo B || echo A)${signature:1}
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $bad_token" \
  "$base/api/v1/todos/1")
[[ $status == 401 ]] || {
  log "the token with a broken signature was answered with $status, not 401"
  exit 1
}

# --- nginx ---------------------------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx-tmp"
printf '0123456789abcdefghi\n' >"$work/www/small.txt"  # 20 bytes
curl -sf -H "Authorization: Bearer $token" "$base/api/v1/todos/5000" >"$work/www/item.json"
item_bytes=$(stat -c %s "$work/www/item.json")
chmod -R a+rX "$work/www"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user nobody nogroup;"
cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  default_type application/json;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_port "$nginx_port"

# --- measuring -----------------------------------------------------------------------------------
# CPU ticks (utime + stime) of one process, all threads.
proc_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Of PostgreSQL: the postmaster with its reaped children, plus every live child.
pg_ticks() {
  # Processes may end while this reads; cat goes on past them.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v pm="$postmaster" '{
      pid = $1; sub(/^.*\) /, "")
      if (pid == pm) total += $12 + $13 + $14 + $15
      else if ($2 == pm) total += $12 + $13
    } END { print total + 0 }'
}
nginx_ticks() {
  local total=0 pid
  for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do total=$((total + $(proc_ticks "$pid"))); done
  echo "$total"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
clk_tck=$(getconf CLK_TCK)
results=$work/steps.jsonl
: >"$results"

# Appends one run of a step to the results. Arguments are name=value pairs; latencies in
# microseconds. The raw counts (requests, duration, CPU ticks, bytes) are kept, so that the
# report can add up the rounds of a step.
record() {
  local -A v=()
  local pair
  for pair in "$@"; do v[${pair%%=*}]=${pair#*=}; done
  jq -nc --arg step "${v[step]}" --arg kind "${v[kind]}" --arg variant "${v[variant]:-}" \
    --argjson round "${v[round]:-1}" --argjson batch "${v[batch]:-1}" \
    --argjson conns "${v[conns]:-null}" --argjson requests "${v[requests]:-null}" \
    --argjson duration_us "${v[duration_us]:-null}" --argjson bytes "${v[bytes]:-null}" \
    --argjson non2xx "${v[non2xx]:-null}" --argjson socket_errors "${v[socket_errors]:-null}" \
    --argjson p50 "${v[p50_us]:-null}" --argjson p99 "${v[p99_us]:-null}" \
    --argjson p999 "${v[p999_us]:-null}" --argjson max "${v[max_us]:-null}" \
    --argjson rps "${v[rps]:-null}" \
    --argjson server_ticks "${v[server_ticks]:-null}" --argjson pg_ticks "${v[pg_ticks]:-null}" \
    --argjson rss_start "${v[rss_start]:-null}" --argjson hwm "${v[hwm]:-null}" \
    --argjson tck "$clk_tck" '
    def r(x; n): if x == null then null else ((x * pow(10; n)) | round) / pow(10; n) end;
    def ms(x): if x == null then null else r(x / 1000; 3) end;
    def us(t): if t == null then null else t / $tck * 1e6 end;
    ($rps // (if $requests == null then null else $requests / ($duration_us / 1e6) end)) as $rate
    | {step: $step, kind: $kind, variant: $variant, round: $round, connections: $conns,
       statements_per_tx: (if $batch > 1 then $batch else null end),
       requests: $requests, duration_us: $duration_us, bytes: $bytes,
       server_cpu_us: us($server_ticks), pg_cpu_us: us($pg_ticks),
       rps: r($rate; 1),
       p50_ms: ms($p50), p99_ms: ms($p99), p999_ms: ms($p999), max_ms: ms($max),
       non2xx: $non2xx, socket_errors: $socket_errors,
       mb_per_s: (if $bytes == null then null else r($bytes / ($duration_us / 1e6) / 1e6; 1) end),
       server_cpu_us_per_req:
         (if $server_ticks == null or $requests == null or $requests == 0 then null
          else r(us($server_ticks) / $requests; 1) end),
       pg_cpu_us_per_req:
         (if $pg_ticks == null or $requests == null or $requests == 0 then null
          else r(us($pg_ticks) / $requests; 1) end),
       rss_start_kib: $rss_start, peak_rss_kib: $hwm}' >>"$results"
}

wrk_run() {  # CONNS SECONDS URL [THREADS]; BENCH_* in the environment
  wrk -t"${4:-2}" -c"$1" -d"${2}s" --timeout 10s -s "$root/bench/wrk/request.lua" "$3"
}

# The builds in the order of one round: as given in odd rounds, reversed in even ones.
round_order() {  # ROUND
  if (($1 % 2)); then printf '%s\n' "${variants[@]}"; else printf '%s\n' "${variants[@]}" | tac; fi
}

# Records the server during one measured run, in the background; profile_end waits for it.
profile_begin() {  # NAME PID
  profile_pid=""
  # callgrind counts only from here to profile_end, so that its file holds the run alone.
  [[ $profile != callgrind ]] || callgrind_control -i on "$2" >/dev/null || true
  if [[ $profile == syscalls ]]; then
    perf stat -x, -e 'raw_syscalls:sys_enter' "${syscall_events[@]}" -p "$2" \
      -o "$out/syscalls-$1.csv" -- sleep "$seconds" >/dev/null 2>"$out/perf-$1.err" &
    profile_pid=$!
    return 0
  fi
  [[ $profile == perf ]] || return 0
  perf record -q -g -F 999 -p "$2" -o "$out/perf-$1.data" -- sleep "$seconds" \
    >/dev/null 2>"$out/perf-$1.err" &
  profile_pid=$!
}
# The calls counted one by one with BENCH_PROFILE=syscalls; the rest only in the total.
syscall_events=()
for call in recvfrom sendto sendmsg write epoll_wait epoll_ctl setsockopt timerfd_settime futex; do
  syscall_events+=(-e "syscalls:sys_enter_$call")
done
profile_end() {  # NAME PID
  [[ -z $profile_pid ]] || wait "$profile_pid" || log "perf stat/record failed (see perf-$1.err)"
  # callgrind writes its file when the server ends.
  [[ $profile != callgrind ]] || callgrind_control -i off "$2" >/dev/null || true
}

# One run against a process whose CPU and memory are watched (PID), or nginx (PID "nginx").
step() {  # NAME PID CONNS URL [BUILD ROUND]; BENCH_* in the environment
  local name=$1 pid=$2 conns=$3 url=$4 variant=${5:-} round=${6:-1} s0 s1 p0 p1 rss hwm=""
  local result run_seconds=$seconds
  [[ $pid == nginx ]] && run_seconds=$ceiling_seconds
  log "$name${variant:+ [$variant, round $round]} ($conns conns)"
  wrk_run "$conns" "$warmup" "$url" >/dev/null
  if [[ $pid != nginx ]]; then
    echo 5 >"/proc/$pid/clear_refs"
    rss=$(status_kib "$pid" VmRSS)
    s0=$(proc_ticks "$pid")
  else
    s0=$(nginx_ticks)
  fi
  p0=$(pg_ticks)
  [[ $pid != nginx ]] && profile_begin "$name${variant:+-$variant}" "$pid"
  result=$(wrk_run "$conns" "$run_seconds" "$url" | awk '$1 == "RESULT" { $1 = ""; print }')
  p1=$(pg_ticks)
  if [[ $pid != nginx ]]; then
    s1=$(proc_ticks "$pid")
    hwm=$(status_kib "$pid" VmHWM)
    profile_end "$name${variant:+-$variant}" "$pid"
  else
    s1=$(nginx_ticks)
  fi
  # shellcheck disable=SC2086 # name=value words
  record step="$name" kind=service variant="$variant" round="$round" conns="$conns" $result \
    server_ticks=$((s1 - s0)) pg_ticks=$((p1 - p0)) ${rss:+rss_start=$rss} ${hwm:+hwm=$hwm}
  [[ $profile != syscalls || $pid == nginx ]] || syscalls_row "$name" "$variant" "$result"
}

# One line of syscalls.tsv: step, build, requests, then "name=count" for each counted event.
syscalls_row() {  # NAME BUILD RESULT
  local file=$out/syscalls-$1${2:+-$2}.csv requests
  requests=$(tr ' ' '\n' <<<"$3" | sed -n 's/^requests=//p')
  [[ -f $file ]] || return 0
  {
    printf '%s\t%s\t%s' "$1" "${2:-new}" "$requests"
    awk -F, '$3 ~ /sys_enter/ { sub(/^.*sys_enter_?/, "", $3); printf "\t%s=%s", ($3 == "" ? "all" : $3), $1 }' "$file"
    printf '\n'
  } >>"$out/syscalls.tsv"
}

# A step of the service: every round, each build in the round's order. BEFORE_EACH, if set,
# names a function run before each run (outside the measurement).
service_step() {  # NAME SERVER(main|small) CONNS [RUNNER]; BENCH_* in the environment
  local name=$1 server=$2 conns=$3 runner=${4:-step} round variant key
  for ((round = 1; round <= rounds; round++)); do
    while read -r variant; do
      key=$server${variant:+-$variant}
      [[ -z ${BEFORE_EACH:-} ]] || "$BEFORE_EACH"
      "$runner" "$name" "${server_pid[$key]}" "$conns" "http://127.0.0.1:${server_port[$key]}" \
        "$variant" "$round" </dev/null
    done < <(round_order "$round")
  done
}

# Two loads at once on one server: the measured one in the foreground, a flood of logins behind
# it. CPU time cannot be split between the two, so none is reported.
flooded_step() {  # NAME PID CONNS URL [BUILD ROUND]; BENCH_* of the measured load in the env
  local name=$1 pid=$2 conns=$3 url=$4 variant=${5:-} round=${6:-1} flood result
  log "$name${variant:+ [$variant, round $round]} ($conns conns, 16 conns flooding the login)"
  (BENCH_METHOD=POST BENCH_PATH=/api/v1/login BENCH_AUTH="" \
    BENCH_BODY=$login_body wrk_run 16 $((warmup + seconds + 2)) "$url" 1 >"$work/$name.flood") &
  flood=$!
  sleep 1
  wrk_run "$conns" "$warmup" "$url" >/dev/null
  echo 5 >"/proc/$pid/clear_refs"
  result=$(wrk_run "$conns" "$seconds" "$url" | awk '$1 == "RESULT" { $1 = ""; print }')
  wait "$flood"
  # shellcheck disable=SC2086
  record step="$name" kind=service variant="$variant" round="$round" conns="$conns" $result \
    hwm="$(status_kib "$pid" VmHWM)"
  result=$(awk '$1 == "RESULT" { $1 = ""; print }' "$work/$name.flood")
  # shellcheck disable=SC2086
  record step="${name}_logins" kind=service variant="$variant" round="$round" conns=16 $result
}

# A ceiling from pgbench. BATCH > 1 means that each transaction of SCRIPT holds BATCH statements
# (a pipeline); the step then counts statements, and its latencies are those of a transaction.
pgbench_step() {  # NAME DB CLIENTS SCRIPT [pgbench options...]; BATCH in the environment
  local name=$1 db=$2 clients=$3 script=$4 dir=$work/pgbench-$1 p0 p1 tps n batch=${BATCH:-1}
  shift 4
  log "$name ($clients clients)"
  mkdir -p "$dir"
  printf '%s\n' "$script" >"$dir/script.sql"
  # As the service's role, as the servers connect.
  local args=(-n -h 127.0.0.1 -p "$pg_port" -U tarnwick_bench -M prepared -c "$clients" -j 2
    -f "$dir/script.sql" "$@" "$db")
  PGPASSWORD=$db_password "$pgbin/pgbench" "${args[@]}" -T "$warmup" >/dev/null 2>&1
  p0=$(pg_ticks)
  (cd "$dir" && PGPASSWORD=$db_password "$pgbin/pgbench" "${args[@]}" -T "$ceiling_seconds" -l --log-prefix=tx \
    >out.txt 2>&1) || {
    log "pgbench failed: $(tail -n 3 "$dir/out.txt")"
    return 1
  }
  p1=$(pg_ticks)
  tps=$(awk '/^tps = / { print $3; exit }' "$dir/out.txt")
  cat "$dir"/tx.* | awk '{ print $3 }' | sort -n >"$dir/latency"
  n=$(wc -l <"$dir/latency")
  pct() { sed -n "$(((n * $1 + 999) / 1000))p" "$dir/latency"; }
  record step="$name" kind=ceiling conns="$clients" batch="$batch" \
    rps="$(awk -v t="$tps" -v b="$batch" 'BEGIN { print t * b }')" requests=$((n * batch)) \
    p50_us="$(pct 500)" p99_us="$(pct 990)" p999_us="$(pct 999)" \
    max_us="$(tail -n 1 "$dir/latency")" pg_ticks=$((p1 - p0))
}

item_body='{"title":"Bench item {id}","description":"Written by the benchmark","completed":false,"user_id":"{uid}"}'
update_body='{"title":"Bench update {id}","description":"Updated by the benchmark","completed":true,"user_id":"{uid}"}'
select_one="SELECT id, title, description, completed, user_id, created_at, updated_at FROM mst_todos"

# --- steps ---------------------------------------------------------------------------------------
# Each service step runs right after its ceiling: other work on a shared machine comes and goes
# within minutes, and a ratio is only fair between two figures taken at the same moment.
# Peak memory of single list requests, each after the previous one, and the list checked: its
# ids are exactly the table's. Records list_probe_<N> for each build.
list_probe() {  # COUNT
  local count=$1 rss hwm size variant pid url
  for variant in "${variants[@]}"; do
    pid=${server_pid[main${variant:+-$variant}]}
    url=http://127.0.0.1:${server_port[main${variant:+-$variant}]}
    log "list memory at $count items${variant:+ [$variant]}"
    echo 5 >"/proc/$pid/clear_refs"
    rss=$(status_kib "$pid" VmRSS)
    for _ in 1 2 3; do
      size=$(curl -sf -o "$work/list.json" -w '%{size_download}' -H "Authorization: Bearer $token" \
        "$url/api/v1/todos")
    done
    hwm=$(status_kib "$pid" VmHWM)
    if ! cmp -s <(jq -r '.[].id' "$work/list.json" | sort -n) \
      <(psql_db todo_db -tAc "SELECT id FROM mst_todos ORDER BY id"); then
      log "the list of $count items does not match the table${variant:+ [$variant]}"
      exit 1
    fi
    jq -nc --arg step "list_probe_$count" --arg variant "$variant" --argjson items "$count" \
      --argjson bytes "$size" --argjson rss "$rss" --argjson hwm "$hwm" \
      '{step: $step, kind: "memory", variant: $variant, round: 1, items: $items,
        response_bytes: $bytes, rss_start_kib: $rss, peak_rss_kib: $hwm,
        growth_kib: ($hwm - $rss)}' >>"$results"
  done
}

# Every create run starts from the same table: the seeded 10,000 items.
reset_items() {
  psql_db todo_db -c "DELETE FROM mst_todos WHERE id > 10000" -c "VACUUM ANALYZE mst_todos" \
    >/dev/null
}

auth="Bearer $token"
login_body="{\"username\":\"{user}\",\"password\":\"$password\"}"
read_path="/api/v1/todos/{id}"
nginx_url=http://127.0.0.1:$nginx_port

wanted nginx_20b && (BENCH_PATH=/small.txt step nginx_20b nginx 64 "$nginx_url")
wanted not_found && (BENCH_PATH=/api/v1/nothing service_step not_found main 64)

wanted nginx_item && (BENCH_PATH=/item.json step nginx_item nginx 64 "$nginx_url")
get_script="\\set id random(1, 10000)
$select_one WHERE id = :id;"
wanted pgbench_get && pgbench_step pgbench_get todo_db 16 "$get_script"
# The Get SELECT in pipelines of 8: what PostgreSQL can do when a client never waits for one
# statement's answer before sending the next.
if wanted pgbench_get_pipelined; then
  pipelined_script="\\startpipeline"
  for i in 1 2 3 4 5 6 7 8; do
    pipelined_script+="
\\set id$i random(1, 10000)
$select_one WHERE id = :id$i;"
  done
  pipelined_script+="
\\endpipeline"
  BATCH=8 pgbench_step pgbench_get_pipelined todo_db 4 "$pipelined_script"
fi
wanted read_one && (BENCH_PATH=$read_path BENCH_AUTH=$auth service_step read_one main 64)
wanted read_one_32 && (BENCH_PATH=$read_path BENCH_AUTH=$auth service_step read_one_32 main 32)

wanted pgbench_list100 && pgbench_step pgbench_list100 todo_small 16 "$select_one;"
wanted list_small && (BENCH_PATH=/api/v1/todos BENCH_AUTH=$auth service_step list_small small 16)

wanted list_large && (BENCH_PATH=/api/v1/todos BENCH_AUTH=$auth service_step list_large main 4)
list_bytes=$(curl -sf -o /dev/null -w '%{size_download}' -H "Authorization: $auth" \
  "$base/api/v1/todos")
wanted list_probe_10000 && list_probe 10000

wanted pgbench_insert && pgbench_step pgbench_insert todo_db 32 "\\set id random(1, 10000)
\\set uid 2 + :id % 100
INSERT INTO mst_todos (title, description, user_id) VALUES (:title, :descr, :uid) RETURNING id, created_at, updated_at;" \
  -D title="Bench item" -D descr="Written by the benchmark"
wanted create && (BENCH_METHOD=POST BENCH_PATH=/api/v1/todos BENCH_BODY=$item_body \
  BENCH_AUTH=$auth BEFORE_EACH=reset_items service_step create main 32)
reset_items

wanted pgbench_update && pgbench_step pgbench_update todo_db 32 "\\set id random(1, 10000)
\\set uid 2 + :id % 100
UPDATE mst_todos SET title = COALESCE(NULLIF(:title, ''), title), description = COALESCE(NULLIF(:descr, ''), description), completed = :completed, updated_at = NOW() WHERE id = :id AND user_id = :uid RETURNING id, title, description, completed, user_id, created_at, updated_at;" \
  -D title="Bench update" -D descr="Updated by the benchmark" -D completed=true
wanted update && (BENCH_METHOD=PUT BENCH_PATH=$read_path BENCH_BODY=$update_body \
  BENCH_AUTH=$auth service_step update main 32)

wanted nginx_item_again && (BENCH_PATH=/item.json step nginx_item_again nginx 64 "$nginx_url")
wanted auth_fail && (BENCH_PATH=/api/v1/todos/1 BENCH_AUTH="Bearer $bad_token" \
  service_step auth_fail main 64)

# The bcrypt ceiling is taken right before and right after the login step and averaged.
bcrypt_rate() {
  log "bcrypt ceiling"
  "$work/bcrypt_rate" rate 2 5 | sed -n 's/^hashes_per_second=\([0-9.]*\).*/\1/p'
}
wanted bcrypt_cost10 && bcrypt_before=$(bcrypt_rate)
wanted login && (BENCH_METHOD=POST BENCH_PATH=/api/v1/login BENCH_BODY=$login_body \
  service_step login main 8)
if wanted bcrypt_cost10; then
  bcrypt_after=$(bcrypt_rate)
  record step=bcrypt_cost10 kind=ceiling conns=2 \
    rps="$(awk -v a="$bcrypt_before" -v b="$bcrypt_after" 'BEGIN { print (a + b) / 2 }')"
fi

wanted user_read && (BENCH_PATH=/api/v1/users/1 BENCH_AUTH=$auth service_step user_read main 32)
wanted read_under_flood && (BENCH_PATH=$read_path BENCH_AUTH=$auth \
  service_step read_under_flood main 32 flooded_step)
wanted user_read_under_flood && (BENCH_PATH=/api/v1/users/1 BENCH_AUTH=$auth \
  service_step user_read_under_flood main 32 flooded_step)

if wanted list_probe_100000; then
  # The list is made exactly 100,000 long.
  psql_db todo_db -c "DELETE FROM mst_todos
      WHERE id > (SELECT id FROM mst_todos ORDER BY id OFFSET 99999 LIMIT 1)"
  rows=$(psql_db todo_db -tAc "SELECT count(*) FROM mst_todos")
  psql_db todo_db -c "INSERT INTO mst_todos (title, description, user_id)
      SELECT format('Item %s: write the weekly report', n), 'Filler for the large list',
             2 + n % 100
      FROM generate_series(1, greatest(0, 100000 - $rows)) n" -c "VACUUM ANALYZE mst_todos"
  list_probe "$(psql_db todo_db -tAc "SELECT count(*) FROM mst_todos")"
fi

# --- report --------------------------------------------------------------------------------------
cp "$results" "$out/steps.jsonl"
[[ -n ${BENCH_PG_SLOW_MS:-} ]] && cp "$cluster/server.log" "$out/postgresql.log"
jq -s --argjson item_bytes "$item_bytes" --argjson list_bytes "$list_bytes" \
  --arg load "$(cut -d ' ' -f 1-3 /proc/loadavg)" --arg date "$(date -Is)" \
  --arg commit "${build_label[new]}" --arg baseline "${build_label[base]:-}" \
  --arg new_env "${server_env[new]}" --arg base_env "${server_env[base]:-}" \
  --argjson rounds "$rounds" --argjson seconds "$seconds" \
  --argjson tarnwick_env "$(env | grep '^TARNWICK_' |
    jq -R 'split("=") | {(.[0]): (.[1:] | join("="))}' | jq -s 'add // {}')" \
  --arg autogroup "$(cat "$autogroup_file" 2>/dev/null)" --arg profile "$profile" \
  -f bench/report.jq "$results" >"$out/results.json"
jq -r -f bench/markdown.jq "$out/results.json" >"$out/results.md"

# Each step of the candidate against its ceiling, and the baseline beside it where there is one.
jq -r '.steps as $s | $s[]
       | select(.kind == "service" and .ceiling_rps != null and .variant != "base")
       | . as $c | ($s | map(select(.step == $c.step and .variant == "base")) | first) as $b
       | [.step, .rps, .ceiling_rps, ($b.rps // "?")] | @tsv' "$out/results.json" >"$work/chart.tsv"
base_series=""
[[ -n $baseline_rev ]] &&
  base_series=", \"\" using 4 title \"baseline ${build_label[base]}\" lc rgb \"#73d216\""
[[ -s $work/chart.tsv ]] && gnuplot <<PLOT
set terminal pngcairo size 1100,560 font "sans,10" noenhanced
set output "$out/chart.png"
set title "Tarnwick: requests per second of each step against its ceiling (log scale)"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [1:*]
set ylabel "requests per second"
set xtics rotate by -30 nomirror
set grid ytics
set key top right
plot "$work/chart.tsv" using 2:xtic(1) title "service ${build_label[new]}" lc rgb "#3465a4", \
     "" using 3 title "ceiling" lc rgb "#bbbbbb"$base_series
PLOT

cat "$out/results.md"
log "results in $out (results.md, results.json, chart.png)"
