#!/usr/bin/env bash
# Builds web/ into OUT for the browser tests, with Chromium at hand: Debian's package is installed
# when no chromium is on the PATH and TARNWICK_CHROMIUM names none.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -z ${TARNWICK_CHROMIUM:-} ]] && ! command -v chromium >/dev/null &&
  ! command -v chromium-browser >/dev/null; then
  "$root/scripts/setup.sh" chromium
fi
exec "$root/scripts/build_web.sh" "$1"
