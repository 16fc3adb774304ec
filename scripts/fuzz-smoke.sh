#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time from its seed corpus, up to JOBS at once
# (each target is one process on one core). New inputs go to a scratch folder, so the
# committed corpus stays as it is. A target that finds something fails the run; its
# output, with the input that broke it, is printed.
# Usage: fuzz-smoke.sh FUZZ_BUILD_DIR SECONDS JOBS TARGET...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${1:?usage: fuzz-smoke.sh FUZZ_BUILD_DIR SECONDS JOBS TARGET...}
seconds=${2:?seconds per target}
jobs=${3:?targets at once}
shift 3
(($# > 0)) || { echo "fuzz-smoke: no target named" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One target; its corpus folder is its name, or for the SOCKS reply targets socks4 and
# socks5.
run_one() {
  local target=$1
  local corpus=fuzz/corpus/${target%_reply_fuzzer}
  mkdir -p "$work/$target.new"
  if ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$target-" \
      "$work/$target.new" "$corpus" >"$work/$target.log" 2>&1; then
    echo "fuzz-smoke: $target: $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$work/$target.log" |
      sed 's/.*: //') inputs in $seconds s, nothing found"
    return 0
  fi
  echo "fuzz-smoke: $target FAILED; its output:"
  cat "$work/$target.log"
  local artifact
  for artifact in "$work/$target-"*; do
    [[ -e $artifact ]] && echo "fuzz-smoke: the input, base64: $(base64 -w0 "$artifact")"
  done
  return 1
}

failed=0
running=0
for target in "$@"; do
  echo "fuzz-smoke: $target for $seconds s"
  run_one "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
