#!/usr/bin/env bash
# scripts/run.sh as a new user runs it as root: from a copy of the checkout inside a directory
# closed to other users (like a clone in /root, mode 0700), and from one where the postgres user
# can reach .local/. The copies get the scripts and the schema, and build/ holds links to the
# already built server and tool (a stand-in cmake on PATH makes the build step a no-op), so the
# test costs a cluster's creation and a few server starts, not a build.
#
#   run_sh_test.sh TARNWICK_BINARY TARNWICK_ADMIN_BINARY SOURCE_DIR
#
# Closed case: the first run puts the cluster under /var/lib/tarnwick-dev/ with .local/pg linking
# to it and says so; the server serves a registration; the second run, with server and cluster
# stopped in between, finds the same cluster, starts it and the account logs in; the closed
# directory keeps its mode. Open case: the cluster is .local/pg itself, as before; the server
# connects as the role tarnwick with the password of .env, which is checked, and the account
# nobody cannot connect. Upgrade case: a .local/pg made by an earlier version (trusting every
# local connection, .env naming the superuser) is switched to passwords with its data kept.
# Exit 77 (a skip for ctest) when not run as root, where the case does not arise.
set -euo pipefail

server=$1 admin=$2 source=$3

if [[ $(id -u) -ne 0 ]]; then
  echo "run_sh_test: skipped: only root runs the cluster as another user" >&2
  exit 77
fi
getent passwd postgres >/dev/null || { echo "run_sh_test: skipped: no postgres user" >&2; exit 77; }

fail() {
  echo "run_sh_test: FAIL: $*" >&2
  [[ -f "${log:-}" ]] && sed 's/^/  | /' "$log" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-run-sh.XXXXXX")
chmod 755 "$work"
server_pid=""
clones=()
# shellcheck disable=SC2317 # invoked by the trap
cleanup() {
  stop_server
  local clone target
  for clone in "${clones[@]}"; do
    "$source/scripts/pg_cluster.sh" stop "$clone/.local/pg" >/dev/null 2>&1 || true
    target=$(readlink "$clone/.local/pg" 2>/dev/null) || continue
    if [[ "$target" == /var/lib/tarnwick-dev/*/pg ]]; then
      rm -rf "$(dirname "$target")"
      rmdir /var/lib/tarnwick-dev 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Builds are already done: configuring and building succeed at once.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod 755 "$work/bin/cmake"

make_clone() {
  local clone=$1
  mkdir -p "$clone/build"
  cp -R "$source/scripts" "$source/db" "$clone/"
  ln -s "$server" "$clone/build/tarnwick"
  ln -s "$admin" "$clone/build/tarnwick-admin"
  clones+=("$clone")
}

# start CLONE LOG: scripts/run.sh in the background until the server listens.
# Other tests running at the same time may take the probed API port before the server binds it;
# then the run is made again on another port, its output added to the same log.
start() {
  local clone=$1 deadline
  log=$2
  : >"$log"
  for _ in 1 2 3; do
    api_port=$("$source/scripts/pg_cluster.sh" random-port)
    (cd "$clone" && PATH=$work/bin:$PATH API_PORT=$api_port TARNWICK_MODE=release \
      exec scripts/run.sh) >>"$log" 2>&1 &
    server_pid=$!
    deadline=$((SECONDS + 150))
    while ((SECONDS < deadline)); do
      (exec 3<>"/dev/tcp/127.0.0.1/$api_port") 2>/dev/null && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
    grep -qF "listen tcp :$api_port: bind: Address already in use" "$log" || break
  done
  fail "no server on port $api_port after scripts/run.sh in $clone"
}

# call METHOD PATH BODY: the status code, then the body.
call() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$api_port"
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "${#3}" "$3" >&3
  answer=$(timeout 10 cat <&3 | tr -d '\r')
  exec 3<&-
  sed -n -E '1s/^HTTP\/1\.1 ([0-9]+) .*/\1/p' <<<"$answer"
  sed '1,/^$/d' <<<"$answer"
}

account='{"username":"first","password":"first-run"}'

# --- a checkout in a directory closed to other users ------------------------------------------
home=$work/home
mkdir -m 0700 "$home"
closed=$home/tarnwick
make_clone "$closed"

start "$closed" "$work/closed-1.log"
target=$(readlink "$closed/.local/pg") || fail ".local/pg is no link to a reachable cluster"
[[ "$target" == /var/lib/tarnwick-dev/tarnwick-*/pg ]] || fail "the cluster went to $target"
[[ -f "$target/data/PG_VERSION" ]] || fail "no cluster in $target"
[[ "$(stat -c '%U' "$target")" == postgres ]] || fail "$target is not the postgres user's"
grep -qF "the postgres user cannot reach $closed/.local" "$log" ||
  fail "the first run does not say why the cluster goes elsewhere"
grep -qF "$target, owned by postgres" "$log" || fail "the first run does not say where the cluster lives"
[[ "$(cat "$(dirname "$target")/checkout")" == "$closed" ]] || fail "the cluster names no checkout"
answer=$(call POST /api/v1/register "$account")
[[ "${answer%%$'\n'*}" == 201 ]] || fail "registration: $answer"
stop_server
"$source/scripts/pg_cluster.sh" stop "$closed/.local/pg"

start "$closed" "$work/closed-2.log"
grep -qF "using the local PostgreSQL cluster in $target" "$log" ||
  fail "the second run does not say which cluster it uses"
grep -q "creating" "$log" && fail "the second run made another cluster"
[[ "$(readlink "$closed/.local/pg")" == "$target" ]] || fail "the second run moved the cluster"
answer=$(call POST /api/v1/login "$account")
[[ "${answer%%$'\n'*}" == 200 ]] || fail "login after the restart: $answer"
stop_server
[[ "$(stat -c '%a' "$home")" == 700 ]] || fail "the closed directory is now $(stat -c '%a' "$home")"

# --- a checkout that the postgres user can reach: the cluster stays in .local/pg --------------
mkdir -m 0755 "$work/open"
open=$work/open/tarnwick
make_clone "$open"
start "$open" "$work/open.log"
[[ -d "$open/.local/pg" && ! -L "$open/.local/pg" ]] || fail ".local/pg is not a directory"
[[ -f "$open/.local/pg/data/PG_VERSION" ]] || fail "no cluster in .local/pg"
grep -q "tarnwick-dev" "$log" && fail "the open checkout's cluster went elsewhere"
answer=$(call POST /api/v1/register "$account")
[[ "${answer%%$'\n'*}" == 201 ]] || fail "registration: $answer"
stop_server
grep -qx 'DB_USER=tarnwick' "$open/.env" || fail ".env does not name the role tarnwick"
refused=$(cd "$open" && DB_PASSWORD=wrong-password build/tarnwick-admin list-users 2>&1) &&
  fail "a wrong DB_PASSWORD was accepted"
[[ $refused == *'password authentication failed for user "tarnwick"'* ]] ||
  fail "a wrong DB_PASSWORD failed otherwise: $refused"
pg_port=$(cat "$open/.local/pg.port")
psql_bin=$("$source/scripts/pg_cluster.sh" bindir)/psql
for host in 127.0.0.1 "$open/.local/pg"; do
  refused=$(runuser -u nobody -- "$psql_bin" -X -w -h "$host" -p "$pg_port" -U postgres \
    -d postgres -c 'SELECT 1' 2>&1) && fail "nobody connected at $host"
  [[ $refused == *'no password supplied'* || $refused == *'Permission denied'* ]] ||
    fail "nobody was refused otherwise at $host: $refused"
done

# --- a .local/pg made by an earlier version: trusting, .env naming the superuser --------------
old=$work/open/old
make_clone "$old"
mkdir -p "$old/.local/pg"
chown postgres:postgres "$old/.local/pg"
(cd / && runuser -u postgres -- "$("$source/scripts/pg_cluster.sh" bindir)/initdb" -A trust \
  -U postgres -D "$old/.local/pg/data") >/dev/null 2>&1 || fail "initdb of the old cluster"
old_port=$("$source/scripts/pg_cluster.sh" start-free "$old/.local/pg")
echo "$old_port" >"$old/.local/pg.port"
printf 'DB_HOST=127.0.0.1\nDB_PORT=%s\nDB_NAME=todo_db\nDB_USER=postgres\nDB_PASSWORD=%s\nJWT_SIGNATURE_KEY=k\nAPI_PORT=8080\n' \
  "$old_port" "$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" >"$old/.env"
old_psql() { "$psql_bin" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$old_port" -U postgres "$@"; }
old_psql -d postgres -c "CREATE DATABASE todo_db"
old_psql -d todo_db -c "CREATE TABLE mst_user (id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    username text NOT NULL UNIQUE, password text NOT NULL, role text NOT NULL)" \
  -c "CREATE TABLE mst_todos (id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    title text NOT NULL, description text NOT NULL, completed boolean NOT NULL DEFAULT false,
    user_id integer NOT NULL REFERENCES mst_user (id), created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now())" \
  -c "INSERT INTO mst_user (username, password, role) VALUES ('kept', 'x', 'user')"
start "$old" "$work/old.log"
grep -qF "was made by an earlier version" "$log" || fail "the run does not say that it upgraded"
grep -qx 'DB_USER=tarnwick' "$old/.env" || fail "the old .env still names the superuser"
answer=$(call POST /api/v1/register "$account")
[[ "${answer%%$'\n'*}" == 201 ]] || fail "registration after the upgrade: $answer"
stop_server
kept=$(PGPASSFILE=$("$source/scripts/pg_cluster.sh" passfile "$old/.local/pg") old_psql -d todo_db \
  -c "SELECT string_agg(username, ',' ORDER BY id) FROM mst_user")
[[ $kept == kept,first ]] || fail "the upgraded database holds the accounts $kept"
refused=$(runuser -u nobody -- "$psql_bin" -X -w -h 127.0.0.1 -p "$old_port" -U postgres \
  -d postgres -c 'SELECT 1' 2>&1) && fail "nobody connected to the upgraded cluster"

echo "run_sh_test: ok" >&2
