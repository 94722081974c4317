#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang 16, address and undefined-behaviour sanitizers,
# into build-fuzz/) and runs each for the given number of seconds (default 60).
#
#   scripts/fuzz.sh [seconds] [target...]     e.g. scripts/fuzz.sh 20, scripts/fuzz.sh 600 http
#
# Each target starts from its seeds in fuzz/corpus/<target>/ plus what earlier runs found, kept
# in build-fuzz/corpus/<target>/. A crash, leak, sanitizer report, hang (over 10 s per input) or
# out-of-memory stops that target; its input is saved in build-fuzz/artifacts/ and the script
# exits with status 1 after running the rest. Prints one line per target with runs and coverage.
#
# Why clang 16: g++ has no libFuzzer, and clang 14 (Debian 12's default clang) lacks what
# libstdc++ 12's <expected> needs. fuzz/CMakeLists.txt explains the two macros the build sets.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-60}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz: seconds must be a whole number, got '$seconds'" >&2; exit 2; }
all_targets=(dotenv json_record jwt_claims base64url jwt_verify router http)
targets=("$@")
((${#targets[@]} > 0)) || targets=("${all_targets[@]}")

# clang 16, its runtime libraries (libFuzzer, sanitizers) and llvm-symbolizer (for readable
# reports) come from Debian's packages.
scripts/setup.sh clang-16 libclang-rt-16-dev llvm-16
scripts/setup.sh

build=build-fuzz
cmake -S fuzz --preset fuzz >/dev/null
build_targets=()
for target in "${targets[@]}"; do build_targets+=("${target}_fuzz"); done
(cd fuzz && cmake --build --preset fuzz --target "${build_targets[@]}")

mkdir -p "$build/artifacts"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  status=0
  # Requests may be long: a header field may hold up to 64 KiB. The other inputs stay within
  # libFuzzer's default of 4 KiB (or the longest seed), which keeps their runs fast.
  max_len=()
  [[ $target == http ]] && max_len=(-max_len=70000)
  # -rss_limit_mb: well above what one input may cost, far below the machine.
  "$build/bin/${target}_fuzz" "$corpus" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${max_len[@]}" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  if ((status == 0)); then
    printf 'fuzz: %-12s %3ss  %10s runs  %s  corpus %s\n' "$target" "$seconds" "${runs:-?}" \
      "${coverage:-}" "$(find "$corpus" -type f | wc -l)"
  else
    failed+=("$target")
    echo "fuzz: $target FAILED (exit $status); log $log:" >&2
    grep -E -A40 '^==[0-9]+==|^property broken|ALARM|out-of-memory|Test unit written' "$log" \
      | head -80 >&2 || tail -40 "$log" >&2
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failures in ${failed[*]}; inputs are in $build/artifacts/" >&2
  exit 1
fi
