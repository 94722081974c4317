#!/usr/bin/env bash
# Logins under a flood from one address, and guessing against one account, on a Release build.
# Real clients from 127.0.0.2.. log in one after another (honouring Retry-After) first alone,
# then while FLOOD connections (default 300) from 127.0.0.1 send wrong-password logins for
# 20 s, each retrying at once; both runs in the same server, so the rate alone is the
# reference for the rate under the flood on this (shared) machine. Then one client guesses a
# password at full speed, on 1 and on 32 connections, for GUESS_SECONDS (default 60) each, and
# the 401 answers count the checks that reached bcrypt. Prints JSON lines.
#
#   bench/reliability/login_flood.sh                          # defaults (throttle on)
#   TARNWICK_LOGIN_THROTTLE=off bench/reliability/login_flood.sh   # the fair share alone
#
# The server reads TARNWICK_* from the environment. Loopback only; bounded; stops by itself.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
flood=${FLOOD:-300}
seconds=${FLOOD_SECONDS:-20}
guess_seconds=${GUESS_SECONDS:-60}
clients=${REAL_CLIENTS:-8}
here=$(dirname "${BASH_SOURCE[0]}")

register() {
  curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/api/v1/register" \
    -d "{\"username\":\"$1\",\"password\":\"$2\"}"
}
for i in $(seq 0 $((clients - 1))); do
  [[ $(register "real-$i" real-password) == 201 ]] || { echo "bench: cannot register" >&2; exit 1; }
done
register flood-victim victim-password >/dev/null
register guess-victim victim-password >/dev/null

echo "bench: uptime $(uptime)"
echo "{\"throttle\":\"${TARNWICK_LOGIN_THROTTLE:-on}\",\"cores\":$(nproc)}"
python3 "$here/login_flood.py" real --port "$port" --seconds "$seconds" --clients "$clients"
python3 "$here/login_flood.py" real --port "$port" --seconds "$seconds" --clients "$clients" \
  --flood "$flood"
python3 "$here/login_flood.py" real --port "$port" --seconds "$seconds" --clients "$clients"
if [[ ${TARNWICK_LOGIN_THROTTLE:-on} != off ]]; then
  python3 "$here/login_flood.py" guess --port "$port" --seconds "$guess_seconds" \
    --connections 1 --user guess-victim
  register guess-victim-2 victim-password >/dev/null
  python3 "$here/login_flood.py" guess --port "$port" --seconds "$guess_seconds" \
    --connections 32 --user guess-victim-2
fi
echo "bench: uptime $(uptime)"
