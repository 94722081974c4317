# Shared by the reliability benchmarks: a Release build of the server and the admin tool, a
# PostgreSQL cluster of their own on a free loopback port, the schema, one administrator, and the
# server itself, all removed again on exit. Source it; it sets:
#   root work port pid psql_cmd token admin_user admin_password
# and defines rss_kb (the server's resident memory in KiB).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TARNWICK_BENCH_BUILD:-$root/build-reliability-release}
admin_user=bench-admin
admin_password=bench-password-1

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target tarnwick tarnwick-admin >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
chmod a+x "$work"  # the cluster below it runs as postgres when we are root
pid=""
cluster_started=false
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  $cluster_started && "$root/scripts/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server and the clients each hold thousands of sockets.
ulimit -n "$(ulimit -Hn)"

"$root/scripts/pg_cluster.sh" init "$work/pg" --no-sync >/dev/null
pg_port=$("$root/scripts/pg_cluster.sh" random-port)
"$root/scripts/pg_cluster.sh" start "$work/pg" "$pg_port" --no-sync >/dev/null
cluster_started=true
# The server connects as the role tarnwick, which owns the database tarnwick; psql_cmd is the
# superuser's, with the cluster's password file.
db_password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
"$root/scripts/pg_cluster.sh" add-database "$work/pg" "$pg_port" tarnwick tarnwick <<<"$db_password"
psql_cmd="env PGPASSFILE=$("$root/scripts/pg_cluster.sh" passfile "$work/pg") $("$root/scripts/pg_cluster.sh" bindir)/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $pg_port -U postgres -d tarnwick"
(cd "$work" && : >.env && DB_HOST=127.0.0.1 DB_PORT=$pg_port DB_NAME=tarnwick DB_USER=tarnwick \
  DB_PASSWORD=$db_password JWT_SIGNATURE_KEY=unused "$build/tarnwick-admin" migrate >/dev/null)

# Another process may hold the probed port on another address; the server then stops at once,
# and the next port is tried.
for _ in 1 2 3 4 5; do
  port=$("$root/scripts/pg_cluster.sh" random-port)
  cat >"$work/.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$pg_port
DB_NAME=tarnwick
DB_USER=tarnwick
DB_PASSWORD=$db_password
API_PORT=$port
JWT_SIGNATURE_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
ENV
  # TARNWICK_BENCH_NOFILE: a descriptor limit for the server alone.
  (cd "$work" && ulimit -n "${TARNWICK_BENCH_NOFILE:-$(ulimit -n)}" &&
    exec env TARNWICK_MODE=release "$build/tarnwick" >/dev/null 2>"$work/server.err") &
  pid=$!
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid" 2>/dev/null || true
  pid=""
done
[[ -n $pid ]] || { echo "bench: the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
(cd "$work" && printf '%s\n' "$admin_password" |
  "$build/tarnwick-admin" create-user --username "$admin_user" --role admin >/dev/null)

token=$(curl -s -X POST "http://127.0.0.1:$port/api/v1/login" \
  -d "{\"username\":\"$admin_user\",\"password\":\"$admin_password\"}" |
  sed -n 's/^{"token":"\([^"]*\)"}$/\1/p' || true)
[[ -n $token ]] || { echo "bench: login failed; server stderr:" >&2; cat "$work/server.err" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
