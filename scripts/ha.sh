#!/usr/bin/env bash
# A high-availability check anyone can run, on loopback: one etcd, three PostgreSQL 15 members
# under Patroni with synchronous_mode_strict, HAProxy on Patroni's REST checks (with and without
# `on-marked-down shutdown-sessions`), PgBouncer in transaction mode, and two Tarnwick instances
# behind an HAProxy balancer that checks their /readyz. 64 clients create items (each create
# retried with its Idempotency-Key until answered) and update them while the run makes, in each
# set-up, a switchover, a SIGKILL of the primary's postgres and a SIGKILL of the whole primary
# member (which is then started again and rejoins). For each fault it prints: seconds without a
# successful write, failed requests by error, acknowledged writes lost (must be 0), duplicated
# creates (must be 0 with keys), and how long an instance's /readyz said ready while every write
# it took failed.
#
#   scripts/ha.sh [--setups multihost,haproxy,haproxy-keep,pgbouncer] [--clients 64]
#                 [--fault-seconds 20] [--no-keys] [--json FILE] [--keep]
#
# It installs what it needs (patroni, etcd, haproxy, pgbouncer, python3; their system services
# are kept from starting) and builds the server (Release, build/). Bounded in time (--time-limit,
# 1500 s by default); every process it started is stopped by its PID at the end, and its
# temporary directory is removed unless the run failed or --keep is given. Run as root, the
# members run as the `postgres` user. Exit status 0 when no acknowledged write was lost and no
# create was duplicated.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
scripts/setup.sh patroni etcd-server haproxy pgbouncer python3
cmake --preset release >/dev/null
cmake --build --preset release --target tarnwick tarnwick-admin >&2
exec python3 scripts/ha/ha_check.py "$@"
