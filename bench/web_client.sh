#!/usr/bin/env bash
# The browser client's weight and its time to first render, on the loopback in headless Chromium.
#
#   bench/web_client.sh [RUNS]     default RUNS: 20
#
# Builds web/ into build/web and the server (Release, build/) where missing, starts the server
# with the client as its web root (no database: the login page needs none) and prints the bytes
# of every built file, plain and gzipped, and the medians and 90th percentiles of first paint,
# first contentful paint and the moment the client has drawn its first screen, for a cold cache
# (a new browser context each run) and a warm one (a reload in the same context).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/build_web.sh build/web >/dev/null
if [[ ! -x build/tarnwick ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target tarnwick >/dev/null
fi
exec node bench/web_client.mjs build/web build/tarnwick "${1:-20}"
