#!/usr/bin/env bash
# Builds the Debian package build/tarnwick_<version>_<arch>.deb (Release build in build/, CPack)
# and checks it before saying so: the package is unpacked with dpkg-deb -x into a temporary
# directory, and its own files do the work against a throwaway PostgreSQL cluster: the packaged
# tarnwick-admin migrates the database, the packaged example .env (placeholders filled in)
# configures the packaged server and tarnwick-admin, the tool makes an administrator, and the server, started from
# the unpacked tree, serves a login, a creation and a read. Before that, Debian's package checker
# (lintian) must find no error and no warning: a finding that is accepted instead goes to
# deploy/debian/lintian-overrides (installed as /usr/share/lintian/overrides/tarnwick) under a
# comment that gives the reason, and an override without one fails the check. Any failed step
# ends the script with a "package: FAIL" line and exit status 1; the last line of a good run
# names the package.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

say() { echo "package: $*" >&2; }
fail() {
  say "FAIL: $*"
  exit 1
}

scripts/setup.sh
# dpkg-shlibdeps (dpkg-dev) works out the package's library dependencies; curl drives the check;
# lintian is Debian's package checker.
missing=()
for package in dpkg-dev curl lintian; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  say "installing ${missing[*]}"
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
fi

cmake --preset release >/dev/null
cmake --build --preset release --target tarnwick tarnwick-admin >&2
scripts/build_web.sh build/web >&2 || fail "the web client did not build"
(cd build && cpack -G DEB >&2) || fail "cpack failed"
version=$(sed -n -E 's/^set\(CPACK_PACKAGE_VERSION "([^"]+)"\)$/\1/p' build/CPackConfig.cmake)
deb=build/tarnwick_${version}_$(dpkg --print-architecture).deb
[[ -n "$version" && -f "$deb" ]] || fail "cpack wrote no $deb"
changelog_version=$(dpkg-parsechangelog -l deploy/debian/changelog -S Version)
[[ "$changelog_version" == "$version" ]] ||
  fail "deploy/debian/changelog's latest entry is $changelog_version, the package $version"
for page in deploy/man/tarnwick.8 deploy/man/tarnwick-admin.8; do
  grep -q "^\.TH .* \"tarnwick $version\"" "$page" || fail "$page does not name version $version"
done

# --- the check --------------------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package.XXXXXX")
chmod 755 "$work"  # the postgres user passes through it
server_pid=""
# shellcheck disable=SC2317 # invoked by the trap
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  scripts/pg_cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb cannot unpack $deb"
tree=$work/root
for file in usr/bin/tarnwick usr/bin/tarnwick-admin usr/share/tarnwick/migrations/0001_initial.sql \
  usr/share/tarnwick/example.env usr/lib/systemd/system/tarnwick.service \
  usr/share/tarnwick/web/index.html usr/share/tarnwick/docs/index.html \
  usr/share/doc/tarnwick/deployment.md usr/share/doc/tarnwick/openapi.yaml \
  usr/share/doc/tarnwick/copyright usr/share/doc/tarnwick/changelog.gz \
  usr/share/man/man8/tarnwick.8.gz usr/share/man/man8/tarnwick-admin.8.gz; do
  [[ -s "$tree/$file" ]] || fail "the package lacks /$file"
done
for binary in tarnwick tarnwick-admin; do
  [[ -x "$tree/usr/bin/$binary" ]] || fail "/usr/bin/$binary is not executable"
done
diff -r -q "$tree/usr/share/tarnwick/migrations" db/migrations >/dev/null ||
  fail "the packaged migrations differ from db/migrations"
grep -q '^ExecStart=/usr/bin/tarnwick$' "$tree/usr/lib/systemd/system/tarnwick.service" ||
  fail "the unit does not start /usr/bin/tarnwick"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libpq5 libssl3 libcrypt1 adduser; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q '^\./postinst$' || fail "the package has no postinst"

# Debian's checker. Every override needs its reason on a comment line right above it.
overrides=$tree/usr/share/lintian/overrides/tarnwick
if [[ -f "$overrides" ]]; then
  unexplained=$(awk '/^[[:space:]]*#/ { reason = 1; next }
                     /^[[:space:]]*$/ { reason = 0; next }
                     !reason { print } { reason = 0 }' "$overrides")
  [[ -z "$unexplained" ]] || fail "lintian overrides without a reason above them: $unexplained"
fi
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" >&2 || true
((lintian_status == 0)) || fail "lintian finds errors or warnings in $deb (above)"

# The example .env holds no key, so that no installation can run with a key that others know.
grep -qE '^JWT_SIGNATURE_KEY=.+' "$tree/usr/share/tarnwick/example.env" &&
  fail "the packaged example.env holds a signing key"

# A real installation, then a second one over it, then a purge: a first installation writes
# /etc/tarnwick/.env with a random key of 64 hex digits (mode 0640, root:tarnwick), a second one
# keeps it, and purging leaves no trace of it. Only on a machine where Tarnwick is not installed,
# since the check installs and purges it.
if dpkg-query -W -f='${db:Status-Status}' tarnwick 2>/dev/null | grep -qx installed ||
  [[ -e /etc/tarnwick ]]; then
  say "skipped the installation check: tarnwick or /etc/tarnwick is present on this machine"
else
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  apt_quiet=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300)
  install_log=$work/install.log
  "${apt_quiet[@]}" install --no-install-recommends "$(realpath "$deb")" >"$install_log" 2>&1 ||
    { cat "$install_log" >&2; fail "the package does not install"; }
  grep -iE '^(W|E):|warning|error' "$install_log" | grep -v 'Download is performed unsandboxed' >&2 &&
    fail "installing printed warnings or errors (above)"
  env_file=/etc/tarnwick/.env
  [[ "$("${sudo[@]}" stat -c '%a %U:%G' "$env_file" 2>/dev/null)" == "640 root:tarnwick" ]] ||
    fail "$env_file is not 0640 root:tarnwick: $("${sudo[@]}" stat -c '%a %U:%G' "$env_file" 2>&1)"
  first_key=$("${sudo[@]}" sed -n 's/^JWT_SIGNATURE_KEY=//p' "$env_file")
  [[ "$first_key" =~ ^[0-9a-f]{64}$ ]] || fail "the installed .env has no random key: '$first_key'"
  "${apt_quiet[@]}" install --reinstall --no-install-recommends "$(realpath "$deb")" \
    >"$install_log" 2>&1 || { cat "$install_log" >&2; fail "the package does not reinstall"; }
  [[ "$("${sudo[@]}" sed -n 's/^JWT_SIGNATURE_KEY=//p' "$env_file")" == "$first_key" ]] ||
    fail "a second installation replaced the key of the first"
  "${apt_quiet[@]}" purge tarnwick >"$install_log" 2>&1 ||
    { cat "$install_log" >&2; fail "the package does not purge"; }
  [[ ! -e /etc/tarnwick ]] || fail "purging left /etc/tarnwick: $(ls -A /etc/tarnwick)"
  say "installed (random key in $env_file, kept on reinstall) and purged cleanly"
fi

# A database migrated by the packaged tool.
scripts/pg_cluster.sh init "$work/pg" --no-sync
pg_port=$(scripts/pg_cluster.sh start-free "$work/pg" --no-sync) ||
  fail "the PostgreSQL server did not start"
db_password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
scripts/pg_cluster.sh add-database "$work/pg" "$pg_port" todo_db tarnwick <<<"$db_password"

# The packaged example .env with its placeholders and its key filled in, in a directory like
# /etc/tarnwick.
api_port=$(scripts/pg_cluster.sh free-port $((pg_port + 1)))
mkdir -p "$work/etc"
sed -E -e "s/^DB_PORT=.*/DB_PORT=$pg_port/" -e 's/^DB_USER=.*/DB_USER=tarnwick/' \
  -e "s/^DB_PASSWORD=.*/DB_PASSWORD=$db_password/" -e "s/^API_PORT=.*/API_PORT=$api_port/" \
  -e "s/^JWT_SIGNATURE_KEY=.*/JWT_SIGNATURE_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')/" \
  "$tree/usr/share/tarnwick/example.env" >"$work/etc/.env"
grep -q "=change-me" "$work/etc/.env" && fail "a placeholder of example.env was left unfilled"

admin() { (cd "$work/etc" && "$tree/usr/bin/tarnwick-admin" "$@"); }
admin migrate >&2 || fail "the packaged tarnwick-admin could not migrate the database"
printf 'package-check\n' | admin create-user --username root --role admin >&2 ||
  fail "the packaged tarnwick-admin could not create an administrator"

(cd "$work/etc" && TARNWICK_MODE=release TARNWICK_WEB_ROOT=$tree/usr/share/tarnwick/web \
  exec "$tree/usr/bin/tarnwick") \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$api_port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$api_port") 2>/dev/null || {
  cat "$work/server.err" >&2
  fail "the packaged server did not open port $api_port"
}

# call METHOD PATH [BODY [TOKEN]]: the status, then the body on the next line.
call() {
  local args=()
  [[ -n "${4:-}" ]] && args+=(-H "Authorization: Bearer $4")
  [[ -n "${3:-}" ]] && args+=(--data-binary "$3")
  rm -f "$work/body"
  curl -sS --max-time 10 -X "$1" "${args[@]}" -w '%{http_code}\n' -o "$work/body" \
    "http://127.0.0.1:$api_port$2" || echo 000
  cat "$work/body" 2>/dev/null || true
}

login=$(call POST /api/v1/login '{"username":"root","password":"package-check"}')
[[ "${login%%$'\n'*}" == 200 ]] || fail "login: $login"
token=$(sed -n 2p <<<"$login" | sed -E 's/^\{"token":"([^"]+)"\}$/\1/')
created=$(call POST /api/v1/todos '{"title":"packaged","description":"d","user_id":"1"}' "$token")
[[ "${created%%$'\n'*}" == 201 ]] || fail "create: $created"
read_back=$(call GET /api/v1/todos/1 "" "$token")
[[ "$read_back" == 200$'\n''{"id":"1","title":"packaged","description":"d","completed":false,"user_id":"1",'* ]] ||
  fail "read: $read_back"
page=$(call GET /)
[[ "${page%%$'\n'*}" == 200 && "$page" == *'src="/assets/app-'* ]] ||
  fail "the packaged client is not served at /: $(head -c 200 <<<"$page")"
head -n 1 "$work/server.out" | grep -qx 'Tarnwick JWT' || fail "no banner: $(head -c 200 "$work/server.out")"

say "ok: $deb ($(du -h "$deb" | cut -f1)); Depends: $depends"
echo "$deb"
