#!/usr/bin/env bash
# The development cluster that scripts/test.sh started (the same scripts/pg_cluster.sh makes the
# one of scripts/run.sh) admits nobody without a password: not over TCP, not over the socket,
# and not another local account, which can neither read the superuser's password file nor enter
# the socket's directory. The tests' role works with its password and is no superuser.
#
# Needs TEST_PG_CLUSTER_DIR, TEST_PG_PASSFILE, TEST_PG_BINDIR, TEST_DB_PORT, TEST_DB_USER and
# TEST_DB_PASSWORD (scripts/test.sh exports them). The other account's attempts need root, which
# acts as the account nobody; other users see that part skipped with a message.
set -euo pipefail

for name in TEST_PG_CLUSTER_DIR TEST_PG_PASSFILE TEST_PG_BINDIR TEST_DB_PORT TEST_DB_USER \
  TEST_DB_PASSWORD; do
  [[ -n ${!name:-} ]] || { echo "closed_cluster_test: $name is not set (run scripts/test.sh)" >&2; exit 1; }
done
dir=$TEST_PG_CLUSTER_DIR port=$TEST_DB_PORT
failures=0
fail() {
  echo "closed_cluster_test: FAIL: $*" >&2
  failures=$((failures + 1))
}

# try [env NAME=VALUE...] -- psql arguments: runs one statement and prints its output or error.
try() {
  local env_args=()
  while [[ $1 != -- ]]; do env_args+=("$1"); shift; done
  shift
  env -u PGPASSWORD -u PGPASSFILE "${env_args[@]}" "$TEST_PG_BINDIR/psql" -X -w -At -p "$port" \
    -d postgres "$@" -c "SELECT current_user, rolsuper FROM pg_roles WHERE rolname = current_user" 2>&1
}

# expect_refused WHAT OUTPUT PATTERN
expect_refused() {
  [[ $2 =~ $3 ]] || fail "$1 was not refused as expected: $2"
}

# --- the cluster's own files --------------------------------------------------------------------
[[ $(stat -c '%a' "$dir") == 700 ]] || fail "the socket's directory $dir has mode $(stat -c '%a' "$dir")"
[[ $(stat -c '%a' "$TEST_PG_PASSFILE") == 600 ]] ||
  fail "the password file has mode $(stat -c '%a' "$TEST_PG_PASSFILE")"
grep -qE '^[[:space:]]*(local|host)[^#]*(trust|peer|ident)[[:space:]]*$' "$dir/data/pg_hba.conf" 2>/dev/null &&
  fail "pg_hba.conf still admits a connection without a password"

# --- this account: only with a password ----------------------------------------------------------
no_password='fe_sendauth: no password supplied'
for host in 127.0.0.1 "$dir"; do
  for user in postgres "$TEST_DB_USER"; do
    expect_refused "$user without a password at $host" "$(try -- -h "$host" -U "$user")" "$no_password"
  done
  expect_refused "a wrong password at $host" \
    "$(try PGPASSWORD=wrong -- -h "$host" -U "$TEST_DB_USER")" 'password authentication failed'
done
[[ $(try PGPASSFILE="$TEST_PG_PASSFILE" -- -h 127.0.0.1 -U postgres) == "postgres|t" ]] ||
  fail "the superuser cannot connect with the password file"
[[ $(try PGPASSWORD="$TEST_DB_PASSWORD" -- -h 127.0.0.1 -U "$TEST_DB_USER") == "$TEST_DB_USER|f" ]] ||
  fail "the tests' role cannot connect with its password, or is a superuser"

# --- another local account -----------------------------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "closed_cluster_test: another account's attempts skipped: only root can act as one" >&2
else
  as_nobody() { runuser -u nobody -- "$@"; }
  for user in postgres "$TEST_DB_USER"; do
    expect_refused "nobody as $user over TCP" \
      "$(as_nobody env -u PGPASSWORD "$TEST_PG_BINDIR/psql" -X -w -h 127.0.0.1 -p "$port" \
        -U "$user" -d postgres -c 'SELECT 1' 2>&1)" "$no_password"
    expect_refused "nobody as $user over the socket" \
      "$(as_nobody env -u PGPASSWORD "$TEST_PG_BINDIR/psql" -X -w -h "$dir" -p "$port" \
        -U "$user" -d postgres -c 'SELECT 1' 2>&1)" 'Permission denied'
  done
  as_nobody cat "$TEST_PG_PASSFILE" >/dev/null 2>&1 && fail "nobody reads the superuser's password"
  expect_refused "nobody with the password file" \
    "$(as_nobody env PGPASSFILE="$TEST_PG_PASSFILE" "$TEST_PG_BINDIR/psql" -X -w -h 127.0.0.1 \
      -p "$port" -U postgres -d postgres -c 'SELECT 1' 2>&1)" "$no_password"
fi

((failures == 0)) || exit 1
echo "closed_cluster_test: ok" >&2
