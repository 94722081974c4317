#!/usr/bin/env bash
# A PostgreSQL cluster of its own in one directory, for local runs and tests:
#
#   pg_cluster.sh init DIR [--no-sync]
#                                  create the cluster (DIR/data): every connection, TCP and
#                                  socket, must give a password (scram-sha-256); the superuser
#                                  postgres gets a random one, kept next to DIR in DIR.pgpass
#                                  (a libpq password file, mode 0600, for PGPASSFILE)
#   pg_cluster.sh start DIR PORT [--no-sync]
#                                  serve on 127.0.0.1:PORT, socket in DIR, log in DIR/server.log
#   pg_cluster.sh start-free DIR [--no-sync] [--from PORT]
#                                  start on a free port of 127.0.0.1 and print it; another process
#                                  may take a probed port before the server binds it, so a few
#                                  ports are tried: random ones (as random-port), or with --from
#                                  the first free ones from PORT on
#   pg_cluster.sh add-database DIR PORT DB ROLE [--createdb]
#                                  as the superuser: make ROLE (LOGIN, no superuser; with
#                                  --createdb it may create databases) with the password read
#                                  from standard input (one line), or set that password when it
#                                  exists, and make DB owned by ROLE, or hand DB and its tables
#                                  in the schema public to ROLE when it exists
#   pg_cluster.sh harden DIR PORT  a running cluster made by an earlier version of this script,
#                                  which trusted every local connection, is switched to
#                                  passwords as init makes them (its data stays); nothing to do
#                                  for one that has DIR.pgpass
#   pg_cluster.sh passfile DIR     the path of DIR's superuser password file
#   pg_cluster.sh stop DIR         fast shutdown; nothing to do when it is not running
#   pg_cluster.sh status DIR       exit 0 when running, 3 when not
#   pg_cluster.sh reachable DIR    exit 0 when the server's user can pass into the existing
#                                  directory DIR, 1 when a parent directory is closed to it
#   pg_cluster.sh bindir           the directory of the server binaries
#   pg_cluster.sh free-port [FROM] the first port from FROM (default 55432) with no listener on
#                                  127.0.0.1
#   pg_cluster.sh random-port      a free port from a random place below the kernel's range for
#                                  outgoing connections (ip_local_port_range), which busy
#                                  machines fill by the thousand
#
# --no-sync skips flushing to disk, for clusters thrown away after a test run: a crash may lose
# their data, and they are several times faster to make. initdb refuses to run as root, so as
# root the directory is handed to the postgres user and the server runs as that user. DIR may be
# a symbolic link (scripts/run.sh makes one where the postgres user cannot reach the checkout):
# it is resolved first, because that user follows the path on its own and may not pass through
# the directory that holds the link.
#
# Only the cluster's owner (and root) may enter DIR, which holds the socket: mode 0700, set again
# at every start. The password file lies outside it and belongs to the user who ran init (as
# root under sudo, the user who called sudo), so that another local account can neither read it
# nor use the socket; whoever removes DIR removes DIR.pgpass too.
set -euo pipefail

die() {
  echo "pg_cluster: $*" >&2
  exit 1
}

bindir() {
  local dir
  if dir=$(pg_config --bindir 2>/dev/null) && [[ -x "$dir/initdb" ]]; then
    echo "$dir"
    return
  fi
  for dir in $(printf "%s\n" /usr/lib/postgresql/*/bin | sort -V -r); do
    if [[ -x "$dir/initdb" ]]; then
      echo "$dir"
      return
    fi
  done
  die "no PostgreSQL server binaries found (run scripts/setup.sh)"
}

# Runs a server binary as the cluster's owner; as root from /, since the working directory may
# be closed to that user (the binaries complain when they cannot return to it).
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && exec runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

port_in_use() {
  # A connection that succeeds means something listens there.
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

passfile_of() {
  echo "$1.pgpass"
}

# Writes the superuser's password file, readable by its owner alone.
write_passfile() {  # DIR PASSWORD
  local file
  file=$(passfile_of "$1")
  (umask 077 && printf '*:*:*:postgres:%s\n' "$2" >"$file.new")
  if [[ $(id -u) -eq 0 && -n ${SUDO_UID:-} ]]; then
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$file.new"
  fi
  mv -f "$file.new" "$file"
}

cmd_init() {
  local dir=$1 sync_flags=() bin locale=C password
  [[ "${2:-}" == --no-sync ]] && sync_flags=(--no-sync)
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] && die "$dir already holds a cluster"
  mkdir -p "$dir"
  chmod 0700 "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown -R postgres:postgres "$dir"
    runuser -u postgres -- test -w "$dir" ||
      die "the postgres user cannot reach $dir (a parent directory is closed to it)"
  fi
  if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
    locale=C.UTF-8
  fi
  password=$(random_hex 16)
  # initdb reads the password from a file of the cluster's owner, removed right after.
  (umask 077 && printf '%s\n' "$password" >"$dir/initdb.pw")
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$dir/initdb.pw"
  if ! as_owner "$bin/initdb" -D "$dir/data" -A scram-sha-256 -U postgres \
    --pwfile="$dir/initdb.pw" --locale="$locale" -E UTF8 "${sync_flags[@]}" \
    >"$dir/initdb.log" 2>&1; then
    rm -f "$dir/initdb.pw"
    cat "$dir/initdb.log" >&2
    die "initdb failed"
  fi
  rm -f "$dir/initdb.pw"
  write_passfile "$dir" "$password"
}

# psql as the superuser over TCP, with the password from the cluster's file.
superuser_psql() {  # DIR PORT [psql arguments]
  local dir=$1 port=$2
  shift 2
  PGPASSFILE=$(passfile_of "$dir") "$(bindir)/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -p "$port" -U postgres "$@"
}

cmd_add_database() {
  local dir=$1 port=$2 db=$3 role=$4 createdb=NOCREATEDB password
  case ${5:-} in
    --createdb) createdb=CREATEDB ;;
    "") ;;
    *) usage ;;
  esac
  [[ -f $(passfile_of "$dir") ]] || die "$dir has no superuser password file (run harden first)"
  IFS= read -r password || true
  [[ -n $password && $password != *[\'\\]* ]] ||
    die "add-database: the password must be one line without quote or backslash"
  # The password travels on standard input, never on a command line that others could see.
  superuser_psql "$dir" "$port" -d postgres -v role="$role" -v db="$db" <<SQL
SELECT format('CREATE ROLE %I LOGIN', :'role')
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'role') \gexec
SELECT format('ALTER ROLE %I LOGIN NOSUPERUSER $createdb PASSWORD %L', :'role', '$password') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'role')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec
SELECT format('ALTER DATABASE %I OWNER TO %I', :'db', :'role') \gexec
\connect :"db"
SELECT format('ALTER TABLE public.%I OWNER TO %I', tablename, :'role') FROM pg_tables
  WHERE schemaname = 'public' AND tableowner <> :'role' \gexec
SQL
}

cmd_harden() {
  local dir=$1 port=$2 bin password
  [[ -f $(passfile_of "$dir") ]] && return 0
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] || die "$dir holds no cluster"
  password=$(random_hex 16)
  # The old cluster still trusts the loopback address: set the password first, then ask for it.
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres <<SQL
SET password_encryption = 'scram-sha-256';
ALTER ROLE postgres PASSWORD '$password';
SQL
  write_passfile "$dir" "$password"
  as_owner sed -i -E '/^[[:space:]]*#/!s/[[:space:]](trust|md5|password|peer|ident)[[:space:]]*$/ scram-sha-256/' \
    "$dir/data/pg_hba.conf"
  chmod 0700 "$dir"
  as_owner "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
}

cmd_start() {
  local dir=$1 port=$2 options bin
  options="-h 127.0.0.1 -p $port -k '$dir' -c unix_socket_permissions=0700"
  if [[ "${3:-}" == --no-sync ]]; then
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] || die "$dir holds no cluster (run init first)"
  chmod 0700 "$dir"
  if as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    return 0
  fi
  if ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "$options" start >/dev/null; then
    tail -n 20 "$dir/server.log" >&2 || true
    die "the server in $dir did not start on port $port"
  fi
}

cmd_stop() {
  local dir=$1 bin
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] || return 0
  if as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null
  fi
}

cmd_status() {
  local dir=$1 bin
  bin=$(bindir)
  if [[ -e "$dir/data/PG_VERSION" ]] && as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    echo running
    return 0
  fi
  echo stopped
  return 3
}

cmd_reachable() {
  local dir=$1
  [[ -d "$dir" ]] || die "$dir is no directory"
  [[ $(id -u) -eq 0 ]] || return 0
  # Searching a directory needs search rights on every directory above it as well.
  runuser -u postgres -- test -x "$dir"
}

cmd_free_port() {
  local port=${1:-55432}
  while port_in_use "$port"; do
    port=$((port + 1))
    ((port < 65536)) || die "no free port found"
  done
  echo "$port"
}

cmd_random_port() {
  local low=32768 floor=10000 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  # The scan upwards from the start point keeps a thousand ports of room below the range.
  span=$((low - 1000 - floor))
  if ((span < 1000)); then
    floor=1024
    span=$((low - 1000 - floor))
  fi
  ((span > 0)) || die "no room below the ephemeral port range (from $low)"
  cmd_free_port $((floor + (RANDOM * 32768 + RANDOM) % span))
}

cmd_start_free() {
  local dir=$1 sync="" from="" port
  shift
  while (($#)); do
    case $1 in
      --no-sync) sync=--no-sync ;;
      --from) (($# >= 2)) || usage; from=$2; shift ;;
      *) usage ;;
    esac
    shift
  done
  for _ in 1 2 3 4 5; do
    if [[ -n $from ]]; then
      port=$(cmd_free_port "$from")
      from=$((port + 1))
    else
      port=$(cmd_random_port)
    fi
    if (cmd_start "$dir" "$port" "$sync") >/dev/null 2>&1; then
      echo "$port"
      return
    fi
  done
  die "the PostgreSQL server in $dir did not start (see $dir/server.log)"
}

usage() {
  sed -n '2,47s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

# The cluster's directory as the postgres user must name it: without symbolic links.
if [[ $# -ge 2 && "$1" =~ ^(init|start|start-free|stop|status|add-database|harden|passfile)$ ]]; then
  set -- "$1" "$(realpath -m -- "$2")" "${@:3}"
fi

case "${1:-}" in
  init) (($# == 2 || $# == 3)) || usage; cmd_init "$2" "${3:-}" ;;
  start) (($# == 3 || $# == 4)) || usage; cmd_start "$2" "$3" "${4:-}" ;;
  start-free) (($# >= 2 && $# <= 5)) || usage; cmd_start_free "${@:2}" ;;
  add-database) (($# == 5 || $# == 6)) || usage; cmd_add_database "${@:2}" ;;
  harden) (($# == 3)) || usage; cmd_harden "$2" "$3" ;;
  passfile) (($# == 2)) || usage; passfile_of "$2" ;;
  stop) (($# == 2)) || usage; cmd_stop "$2" ;;
  status) (($# == 2)) || usage; cmd_status "$2" ;;
  reachable) (($# == 2)) || usage; cmd_reachable "$2" ;;
  bindir) bindir ;;
  free-port) (($# <= 2)) || usage; cmd_free_port "${2:-}" ;;
  random-port) (($# == 1)) || usage; cmd_random_port ;;
  *) usage ;;
esac
