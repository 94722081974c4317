#!/usr/bin/env bash
# The checks that keep the sources in shape; each failure names its file and line.
# - clang-format (Debian 12's, version 14): every C++ file under src/, tests/, fuzz/ and bench/
#   is formatted as .clang-format says;
# - scripts/check_layering.sh: includes follow the layers of docs/architecture.md;
# - clang-tidy 19 (the first Debian release that parses g++ 12's <expected>) with the checks of
#   .clang-tidy, on every source under src/, warnings as errors.
# `scripts/lint.sh --fix-format` rewrites the files that clang-format would change instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh clang-format clang-tidy-19
scripts/setup.sh

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                       'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
if [[ ${1:-} == --fix-format ]]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

status=0
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above (scripts/lint.sh --fix-format)" >&2
  status=1
fi

scripts/check_layering.sh || status=1

# clang-tidy needs only the compile commands, not a build: a tree of its own, configured and
# never built, without the precompiled header (clang cannot read one that g++ made in a built
# release tree).
cmake --preset lint >/dev/null
mapfile -t units < <(git ls-files -- 'src/*.cpp')
# Boost 1.74 looks for coroutines only in <experimental/coroutine> under clang; the standard
# header is what g++ uses and what clang provides (as in fuzz/CMakeLists.txt).
asio_under_clang=(--extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 --extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\0' "${units[@]}" |
     xargs -0 -n 4 -P "$(nproc)" clang-tidy-19 -p build-lint --quiet "${asio_under_clang[@]}" \
       >"$log" 2>&1; then
  grep -E '(error|warning): ' "$log" | sort -u >&2 || cat "$log" >&2
  echo "lint: clang-tidy found the problems above" >&2
  status=1
fi

((status == 0)) && echo "lint: format, layering and clang-tidy are clean"
exit "$status"
