#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Tarnwick need. Only missing
# packages are installed, so a second run does nothing and returns at once. Installing needs
# root: as another user it goes through sudo, and where there is no sudo it names the packages
# and the apt-get command to run as root, and fails.
#
# `scripts/setup.sh PACKAGE...` installs those packages instead, the same way: the scripts that
# need more tools (the linters, clang for fuzzing) call it for theirs.
set -euo pipefail

packages=(
  g++ cmake make pkg-config              # toolchain
  libboost-dev libssl-dev libcrypt-dev   # Beast/Asio, HMAC, bcrypt
  libpq-dev                              # PostgreSQL client library and pg_config
  postgresql postgresql-client           # the server binaries for local and test clusters, psql
  googletest libgtest-dev libgmock-dev   # tests
  openssl                                # the certificates of the database TLS test
  util-linux coreutils                   # runuser, mktemp, od: used by the scripts
  prometheus                             # promtool for the metrics tests, the cluster's scraper
)
if (($# > 0)); then
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

# Installing needs root: as another user through sudo, and without sudo the operator installs
# them by hand.
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: missing Debian packages: ${missing[*]}; installing them needs root and there is" \
      "no sudo: as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
# Installing a server package would start the system's own service (prometheus on :9090, etcd,
# haproxy, pgbouncer); only their binaries are wanted (promtool, and the throwaway servers that
# scripts/cluster.sh and scripts/ha.sh start themselves), so they go in with services kept from
# starting.
daemons=(prometheus etcd-server haproxy pgbouncer patroni)
others=()
held=()
for package in "${missing[@]}"; do
  if [[ " ${daemons[*]} " == *" $package "* ]]; then held+=("$package"); else others+=("$package"); fi
done
if ((${#others[@]} > 0)); then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${others[@]}"
fi
if ((${#held[@]} > 0)); then
  policy=/usr/sbin/policy-rc.d
  made_policy=false
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    made_policy=true
  fi
  status=0
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${held[@]}" || status=$?
  if $made_policy; then "${sudo[@]}" rm -f "$policy"; fi
  exit "$status"
fi
