#!/usr/bin/env bash
# Builds the browser client and the rendered API page from web/ into OUT (default build/web):
# OUT/client/ (index.html, assets/app-<hash>.js and .css) and OUT/docs/index.html.
#
# Node.js and npm come from Debian's packages when no `node` is on the PATH. The npm packages are
# installed from web/package-lock.json with `npm ci`, again only when the lock file changed since
# the last install.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-build/web}
[[ $out == /* ]] || out=$PWD/$out
cd "$root"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  scripts/setup.sh nodejs npm
fi

# A copy of the lock file that was last installed stays in node_modules; an unchanged lock file
# needs no new install.
installed=web/node_modules/.tarnwick-lock
if [[ ! -f $installed ]] || ! cmp -s web/package-lock.json "$installed"; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  cp web/package-lock.json "$installed"
fi

node web/build.mjs "$out"
