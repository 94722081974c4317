#!/usr/bin/env bash
# Builds the tests (Debug, address and undefined-behaviour sanitizers, into build-test/) and runs
# them with ctest against a throwaway PostgreSQL cluster. Arguments go to ctest unchanged, e.g.
# `scripts/test.sh -R config_test`. The exit status is ctest's.
#
# `scripts/test.sh --tsan [ctest arguments]` builds with the thread sanitizer instead, into
# build-tsan/, and runs only the tests where threads meet: the web server, the password hasher's
# workers, the database pool, and the server binary under concurrent clients and database faults.
#
# With TARNWICK_FUZZ_SECONDS=N in the environment, every fuzz target also runs for N seconds after
# the tests (scripts/fuzz.sh N; not with --tsan); a finding fails the run.
#
# The cluster lives in a temporary directory on a free loopback port and is removed on every way
# out. It asks every connection for a password. The tests connect as the role tarnwick_test (no
# superuser; it may create databases), with a random password, and it owns the database
# tarnwick_test, migrated by tarnwick-admin; tests that need a pristine database copy it as a
# template, so nothing here keeps a connection to it open. The superuser's password is in the
# file TEST_PG_PASSFILE names, for tests that need it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

preset=asan
build=build-test
targets=()
only=()
if [[ ${1:-} == --tsan ]]; then
  shift
  preset=tsan
  build=build-tsan
  concurrency_tests=(web_test runtime_test crypto_test usecase_test db_pgtest e2e_todos_pgtest
                     fault_database_pgtest fault_pool_pgtest fault_edges_pgtest fault_db_trouble_pgtest
                     fault_connections_pgtest)
  targets=(--target tarnwick tarnwick-admin "${concurrency_tests[@]}")
  only=(-R "^($(IFS='|'; echo "${concurrency_tests[*]}"))\$")
  # Stop a server under test at its first report, so the test that drove it fails; in-process
  # tests report at exit with TSan's exit status either way.
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
fi

scripts/setup.sh
# Where ccache is installed, rebuilds of unchanged files (also in other checkouts of the tree) are
# taken from its cache; paths are made relative so that checkouts share it.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
fi
cmake --preset "$preset" "${launcher[@]}" >/dev/null
cmake --build --preset "$preset" "${targets[@]}"

cluster=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test.XXXXXX")
passfile=$(scripts/pg_cluster.sh passfile "$cluster")
# shellcheck disable=SC2317 # invoked by the trap
cleanup() {
  scripts/pg_cluster.sh stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "$cluster" "$passfile"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

scripts/pg_cluster.sh init "$cluster" --no-sync
port=$(scripts/pg_cluster.sh start-free "$cluster" --no-sync) ||
  { echo "test: the PostgreSQL server did not start" >&2; exit 1; }

bindir=$(scripts/pg_cluster.sh bindir)
test_password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
scripts/pg_cluster.sh add-database "$cluster" "$port" tarnwick_test tarnwick_test --createdb \
  <<<"$test_password"
# The schema as an operator makes it: tarnwick-admin migrate, with the settings in its environment
# (it reads .env too, so it runs where an empty one lies).
settings=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test-env.XXXXXX")
: >"$settings/.env"
(cd "$settings" && DB_HOST=127.0.0.1 DB_PORT=$port DB_NAME=tarnwick_test DB_USER=tarnwick_test \
  DB_PASSWORD=$test_password JWT_SIGNATURE_KEY=unused "$root/$build/tarnwick-admin" migrate \
  >/dev/null)
rm -rf "$settings"

export TEST_DB_HOST=127.0.0.1
export TEST_DB_PORT=$port
export TEST_DB_USER=tarnwick_test
export TEST_DB_PASSWORD=$test_password
export TEST_DB_NAME=tarnwick_test
export TEST_PG_CLUSTER_DIR=$cluster
export TEST_PG_PASSFILE=$passfile
export TEST_PG_BINDIR=$bindir
export TARNWICK_BINARY=$root/$build/tarnwick
export TARNWICK_SOURCE_DIR=$root

status=0
ctest --test-dir "$build" --output-on-failure -j2 "${only[@]}" "$@" || status=$?

if [[ $build == build-test && -n ${TARNWICK_FUZZ_SECONDS:-} ]]; then
  scripts/fuzz.sh "$TARNWICK_FUZZ_SECONDS" || status=1
fi
exit "$status"
