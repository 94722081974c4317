#!/usr/bin/env bash
# Nanoseconds per JSON decode of a todo body, a login body, token claims and a token header
# (bench/json_decode_bench.cpp), from a Release build in build-bench/. No server, no database.
#
#   bench/json_decode.sh [ROUNDS [ITERATIONS]]     defaults: 15 200000
#   bench/json_decode.sh --instructions [BINARY]   instructions per decode, under callgrind
#
# On a machine shared with other work the times swing by a factor of two between runs; the
# instruction count does not, and is the figure to compare two builds by there. It is taken as
# the difference between 2000 and 1000 decodes, so start-up costs cancel out. BINARY (default:
# the one built here) lets the same count be taken of a build of another revision.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
binary=build-bench/tests/json/json_decode_bench
build() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  fi
  cmake --preset bench "${launcher[@]}" >/dev/null
  cmake --build --preset bench --target json_decode_bench >/dev/null
}

if [[ ${1:-} != --instructions ]]; then
  build
  exec "$binary" "$@"
fi

command -v valgrind >/dev/null || { echo "json_decode: valgrind is needed for --instructions" >&2; exit 2; }
if [[ -n ${2:-} ]]; then
  binary=$2
else
  build
fi
# Instructions the program executes for ITERATIONS decodes of one case (one round).
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$binary" 1 "$2" "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *//p'
}
for name in todo_create todo_full login jwt_claims jwt_header; do
  small=$(count "$name" 1000)
  large=$(count "$name" 2000)
  printf '%-12s instructions_per_decode=%d\n' "$name" $(((large - small) / 1000))
done
