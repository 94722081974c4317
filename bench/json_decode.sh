#!/usr/bin/env bash
# Nanoseconds per JSON decode of a todo body, a login body, token claims and a token header
# (bench/json_decode_bench.cpp), from a Release build in build-bench/. No server, no database.
#
#   bench/json_decode.sh [ROUNDS [ITERATIONS]]     defaults: 15 200000
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON "${launcher[@]}" >/dev/null
cmake --build build-bench -j2 --target json_decode_bench >/dev/null
build-bench/tests/json/json_decode_bench "$@"
