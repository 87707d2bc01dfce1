#!/usr/bin/env bash
# The full check: the whole test suite first, so that a plain failure shows early; then every fuzz
# target for 60 s; then the whole suite under AddressSanitizer + UBSan; then the worker
# threads' tests under ThreadSanitizer. Stops at the first stage that fails (a sanitizer
# report fails its stage) and prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

summary=()
print_summary() {
  echo "=== CI stages"
  printf '%s\n' "${summary[@]}"
}
stage() {
  local name=$1
  shift
  local start=$SECONDS result=ok
  echo "=== CI stage: $name"
  "$@" || result=FAILED
  local took=$((SECONDS - start))
  summary+=("$(printf '%-34s %3dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) "$result")")
  if [[ $result != ok ]]; then
    print_summary
    exit 1
  fi
}

stage "test suite" scripts/test.sh
stage "fuzzing, 60 s per target" scripts/fuzz.sh 60
stage "ASan + UBSan, whole suite" scripts/sanitize.sh asan
stage "TSan, worker threads" scripts/sanitize.sh tsan
print_summary
