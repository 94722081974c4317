#!/usr/bin/env bash
# A PostgreSQL cluster of its own in one directory, for local runs and tests:
#
#   pg_cluster.sh init DIR [--no-sync]
#                                  create the cluster (DIR/data), trusting local connections
#   pg_cluster.sh start DIR PORT [--no-sync]
#                                  serve on 127.0.0.1:PORT, socket in DIR, log in DIR/server.log
#   pg_cluster.sh start-free DIR [--no-sync] [--from PORT]
#                                  start on a free port of 127.0.0.1 and print it; another process
#                                  may take a probed port before the server binds it, so a few
#                                  ports are tried: random ones (as random-port), or with --from
#                                  the first free ones from PORT on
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

cmd_init() {
  local dir=$1 sync_flags=() bin locale=C
  [[ "${2:-}" == --no-sync ]] && sync_flags=(--no-sync)
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] && die "$dir already holds a cluster"
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown -R postgres:postgres "$dir"
    runuser -u postgres -- test -w "$dir" ||
      die "the postgres user cannot reach $dir (a parent directory is closed to it)"
  fi
  if locale -a 2>/dev/null | grep -qix 'c\.utf-\?8'; then
    locale=C.UTF-8
  fi
  as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres --locale="$locale" -E UTF8 \
    "${sync_flags[@]}" >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    die "initdb failed"
  }
}

cmd_start() {
  local dir=$1 port=$2 options bin
  options="-h 127.0.0.1 -p $port -k '$dir'"
  if [[ "${3:-}" == --no-sync ]]; then
    options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  bin=$(bindir)
  [[ -e "$dir/data/PG_VERSION" ]] || die "$dir holds no cluster (run init first)"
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
  sed -n '2,29s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

# The cluster's directory as the postgres user must name it: without symbolic links.
if [[ $# -ge 2 && "$1" =~ ^(init|start|start-free|stop|status)$ ]]; then
  set -- "$1" "$(realpath -m -- "$2")" "${@:3}"
fi

case "${1:-}" in
  init) (($# == 2 || $# == 3)) || usage; cmd_init "$2" "${3:-}" ;;
  start) (($# == 3 || $# == 4)) || usage; cmd_start "$2" "$3" "${4:-}" ;;
  start-free) (($# >= 2 && $# <= 5)) || usage; cmd_start_free "${@:2}" ;;
  stop) (($# == 2)) || usage; cmd_stop "$2" ;;
  status) (($# == 2)) || usage; cmd_status "$2" ;;
  reachable) (($# == 2)) || usage; cmd_reachable "$2" ;;
  bindir) bindir ;;
  free-port) (($# <= 2)) || usage; cmd_free_port "${2:-}" ;;
  random-port) (($# == 1)) || usage; cmd_random_port ;;
  *) usage ;;
esac
