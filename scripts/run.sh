#!/usr/bin/env bash
# Builds Tarnwick (Release, into build/) and runs it in the foreground from the project root.
#
# Unless .env points at another PostgreSQL, the server gets a cluster of its own under .local/pg:
# made on first use, started when it is not running, with the database todo_db, brought to the
# current schema by `tarnwick-admin migrate` on every run. The first run also writes .env (mode 0600) with a random password and signing
# key; later runs reuse the cluster, its data and .env. The cluster keeps running after the
# server stops; `scripts/pg_cluster.sh stop .local/pg` stops it. The browser client (web/) is built
# into build/web and served at / (TARNWICK_WEB_ROOT).
#
# Run as root, the cluster belongs to the postgres user, who must be able to reach it. Where a
# directory above the checkout is closed to other users (a clone in /root, mode 0700), the
# cluster goes to /var/lib/tarnwick-dev/<checkout name>-<digest of its path>/pg instead, and
# .local/pg becomes a symbolic link to it, by which later runs find it again. No permission of
# the user's own directories is changed.
#
# The cluster asks every connection for a password. The superuser's lies next to it
# (.local/pg.pgpass, or beside the directory .local/pg links to; mode 0600); the server connects
# as the role tarnwick, which owns todo_db and is no superuser, with the DB_PASSWORD of .env. A
# cluster made by an earlier version, which trusted every local connection, is switched over on
# the next run and keeps its data, and its .env is changed from the superuser to that role.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

local_dir=$root/.local
cluster_dir=$local_dir/pg
port_file=$local_dir/pg.port
# Clusters of checkouts that the postgres user cannot reach, one directory per checkout.
outside_base=/var/lib/tarnwick-dev
default_port=55432
db_name=todo_db
service_role=tarnwick

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tarnwick tarnwick-admin

# The value of NAME as the server will see it: the real environment wins over .env.
setting() {
  local name=$1 value
  if [[ -n "${!name:-}" ]]; then
    echo "${!name}"
    return
  fi
  [[ -f .env ]] || return 0
  value=$(sed -n -E "s/^[[:space:]]*(export[[:space:]]+)?${name}[[:space:]]*[=:][[:space:]]*//p" .env |
    tail -n 1)
  value=${value%%[[:space:]]#*}
  value=${value%"${value##*[![:space:]]}"}
  value=${value#[\"\']}
  value=${value%[\"\']}
  echo "$value"
}

random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# The local cluster serves this run when there is no .env yet, or when .env (with the real
# environment) names the loopback address and the port remembered for the cluster.
uses_local_cluster() {
  [[ -f .env ]] || return 0
  [[ -f "$port_file" ]] || return 1
  local host port
  host=$(setting DB_HOST)
  port=$(setting DB_PORT)
  [[ "$host" == 127.0.0.1 || "$host" == localhost || -z "$host" ]] &&
    [[ "$port" == "$(cat "$port_file")" ]]
}

# Where the postgres user cannot reach .local/ (as root, with a closed directory above the
# checkout), .local/pg becomes a link to a directory of this checkout under $outside_base, made
# reachable there: root-owned and open to pass through, the cluster inside owned by postgres.
place_cluster() {
  local outside key target
  mkdir -p "$local_dir"
  # An existing cluster or link stays where it is. A link whose directory was removed gets it
  # back as it was made, so that the new cluster is reachable again.
  if [[ -L "$cluster_dir" ]]; then
    target=$(readlink "$cluster_dir")
    if [[ ! -e "$target" && "$target" == "$outside_base"/*/pg ]]; then
      install -d -m 0755 "$outside_base" "$(dirname "$target")"
      printf '%s\n' "$root" >"$(dirname "$target")/checkout"
    fi
    return 0
  fi
  [[ -e "$cluster_dir/data/PG_VERSION" ]] && return 0
  scripts/pg_cluster.sh reachable "$local_dir" && return 0
  key=$(basename "$root")-$(printf '%s' "$root" | sha256sum | cut -c1-12)
  outside=$outside_base/$key
  install -d -m 0755 "$outside_base" "$outside"
  printf '%s\n' "$root" >"$outside/checkout"
  scripts/pg_cluster.sh reachable "$outside" ||
    { echo "run: the postgres user cannot reach $outside either" >&2; exit 1; }
  # An empty directory left by an earlier attempt gives way to the link.
  rmdir "$cluster_dir" 2>/dev/null || true
  ln -s "$outside/pg" "$cluster_dir"
  cat >&2 <<NOTE
run: the postgres user cannot reach $local_dir: a directory on its path is closed to other
  users. The PostgreSQL cluster of this checkout therefore lives in
  $outside/pg, owned by postgres; .local/pg links to it, and later runs use it again.
  No permissions were changed. To remove it:
  scripts/pg_cluster.sh stop .local/pg && rm -r $outside .local/pg
NOTE
}

prepare_local_cluster() {
  local shown=.local/pg
  place_cluster
  [[ -L "$cluster_dir" ]] && shown="$(readlink "$cluster_dir") (.local/pg)"
  if [[ ! -e "$cluster_dir/data/PG_VERSION" ]]; then
    echo "run: creating a local PostgreSQL cluster in $shown" >&2
    scripts/pg_cluster.sh init "$cluster_dir"
  elif [[ -L "$cluster_dir" ]]; then
    echo "run: using the local PostgreSQL cluster in $shown" >&2
  fi
  if [[ -f "$port_file" ]]; then
    port=$(cat "$port_file")
    if ! scripts/pg_cluster.sh status "$cluster_dir" >/dev/null; then
      scripts/pg_cluster.sh start "$cluster_dir" "$port"
    fi
  else
    # The first start picks the port, the first free one from the default on; start-free tries
    # the next when another process takes it before the server binds it.
    if scripts/pg_cluster.sh status "$cluster_dir" >/dev/null; then
      port=$(scripts/pg_cluster.sh free-port "$default_port")
    else
      port=$(scripts/pg_cluster.sh start-free "$cluster_dir" --from "$default_port")
    fi
    echo "$port" >"$port_file"
  fi
  passfile=$(scripts/pg_cluster.sh passfile "$cluster_dir")
  if [[ ! -f $passfile ]]; then
    cat >&2 <<NOTE
run: the local cluster in $shown was made by an earlier version and trusts every local
  connection; it now asks each for a password (scram-sha-256), and its data stays. The
  superuser's password is in $passfile (mode 0600).
NOTE
    scripts/pg_cluster.sh harden "$cluster_dir" "$port"
  fi
  # The server connects as a role of its own that owns the database and is no superuser, with
  # the password of .env (a new one for a new .env): every run sets it again, so .env stays right.
  db_user=$(setting DB_USER)
  [[ -z $db_user || $db_user == postgres ]] && db_user=$service_role
  db_password=$(setting DB_PASSWORD)
  [[ -n $db_password ]] || db_password=$(random_hex 16)
  scripts/pg_cluster.sh add-database "$cluster_dir" "$port" "$db_name" "$db_user" <<<"$db_password"
}

write_env() {
  if [[ -f .env ]]; then
    # An .env of an earlier version connects as the superuser, which now needs its own password.
    if [[ $(setting DB_USER) != "$db_user" ]]; then
      if grep -qE '^[[:space:]]*(export[[:space:]]+)?DB_USER[[:space:]]*[=:]' .env; then
        sed -i -E "s/^([[:space:]]*(export[[:space:]]+)?DB_USER[[:space:]]*[=:][[:space:]]*).*/\1$db_user/" .env
      else
        echo "DB_USER=$db_user" >>.env
      fi
      echo "run: .env now connects as the role $db_user (the database's owner, no superuser)" >&2
    fi
    return 0
  fi
  (
    umask 077
    cat >.env <<ENV
DB_HOST=127.0.0.1
DB_PORT=$port
DB_NAME=$db_name
DB_USER=$db_user
DB_PASSWORD=$db_password
JWT_SIGNATURE_KEY=$(random_hex 32)
API_PORT=8080
ENV
  )
  echo "run: wrote .env for the local cluster on port $port" >&2
}

# Runs once the database is ready and before the server starts. Registration makes plain users
# only, so without an administrator nobody can make accounts of another role; the first one comes
# from tarnwick-admin, which reads the same .env as the server.
offer_first_admin() {
  local admins
  if ! admins=$(build/tarnwick-admin list-users --role admin 2>&1); then
    echo "run: could not look for an administrator: ${admins#tarnwick-admin: }" >&2
    return 0
  fi
  # Only the header line: no account has the role admin.
  if [[ $(wc -l <<<"$admins") -le 1 ]]; then
    cat >&2 <<HINT
run: the database has no administrator yet. Make one (any user name; it asks for the password):
  cd $root && build/tarnwick-admin create-user --username admin --role admin
HINT
  fi
}

if uses_local_cluster; then
  prepare_local_cluster
  write_env
  # The local database follows the checkout's schema; another database is the operator's to
  # migrate (the server refuses only a schema newer than it knows).
  build/tarnwick-admin migrate | sed 's/^/run: /' >&2
fi
offer_first_admin

# The browser client and the rendered API page, served by this server unless the environment
# names other directories.
if [[ -f web/package.json ]]; then
  scripts/build_web.sh build/web >&2
  export TARNWICK_WEB_ROOT=${TARNWICK_WEB_ROOT:-$root/build/web/client}
  export TARNWICK_DOCS_DIR=${TARNWICK_DOCS_DIR:-$root/build/web/docs}
  echo "run: open http://localhost:$(setting API_PORT | grep . || echo 8080)/ in a browser" >&2
fi

exec build/tarnwick
