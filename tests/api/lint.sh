#!/usr/bin/env bash
# Checks an OpenAPI document (default: docs/openapi.yaml) with the linter pinned, with its whole
# dependency tree, by lint/package-lock.json, under the rules of lint/redocly.yaml. Warnings fail
# the check as errors do.
#
# The linter is installed on first use into .cache/openapi-lint/<digest of the pin>/ in the
# project root (TARNWICK_TOOLS_CACHE names another cache directory), so later runs start at once
# and a changed pin installs afresh. The install goes to a staging directory first and is moved
# into place whole, so an interrupted or concurrent run never leaves a half-installed linter.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
document=${1:-$root/docs/openapi.yaml}
cache=${TARNWICK_TOOLS_CACHE:-$root/.cache}

die() {
  echo "api_lint: $*" >&2
  exit 1
}
# Exit status 77 tells ctest the check was skipped: without a suitable Node.js the linter cannot
# run at all, which says nothing about the document (api_test still compares it with the server).
skip() {
  echo "api_lint: skipped: $*" >&2
  exit 77
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  skip "node and npm are needed (Node.js 20.19 or later)"
fi
# The pinned linter declares Node.js 20.19+ (or 22.12+); an older one fails in obscure ways.
node -e 'const [a, b] = process.versions.node.split(".").map(Number);
         process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' ||
  skip "Node.js $(node --version) is too old for the linter; 20.19 or later is needed"

digest=$(cat "$here/lint/package.json" "$here/lint/package-lock.json" | sha256sum | cut -c1-16)
dir=$cache/openapi-lint/$digest
linter=$dir/node_modules/.bin/redocly

if [[ ! -x "$linter" ]]; then
  mkdir -p "$cache/openapi-lint"
  staging=$(mktemp -d "$cache/openapi-lint/.staging.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp "$here/lint/package.json" "$here/lint/package-lock.json" "$staging/"
  installed=false
  for attempt in 1 2 3; do
    if (cd "$staging" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error \
      --cache "$cache/npm" >&2); then
      installed=true
      break
    fi
    echo "api_lint: npm ci failed (attempt $attempt of 3)" >&2
    sleep $((attempt * 5))
  done
  $installed || die "could not install the linter from the npm registry"
  # Another run may have put the same pin in place meanwhile; then its copy is kept.
  mv -T "$staging" "$dir" 2>/dev/null || true
  [[ -x "$linter" ]] || die "the linter is missing after its install: $linter"
fi

# Nothing leaves the machine while linting: no usage reports, no update checks.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
"$linter" lint --config "$here/lint/redocly.yaml" --format=stylish "$document"
