#!/usr/bin/env bash
# Every test program once whole and shuffled, beside CTest's one process per
# case: a test that passes only alone (state left by another case, an order it
# relies on) fails here. The programs run side by side.
#   bash scripts/test-whole.sh [build folder]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-${BUILD_DIR:-build}}"
export QT_QPA_PLATFORM=offscreen
declare -A pids
for prog in "$BUILD_DIR"/bin/test_*; do
  [ -x "$prog" ] || continue
  "$prog" --gtest_shuffle >"$BUILD_DIR/$(basename "$prog").whole.log" 2>&1 &
  pids[$prog]=$!
done
status=0
for prog in "${!pids[@]}"; do
  log="$BUILD_DIR/$(basename "$prog").whole.log"
  wait "${pids[$prog]}"
  rc=$?
  seed=$(grep -m1 -o 'seed of [0-9]*' "$log" 2>/dev/null || true)
  if [ "$rc" -eq 0 ]; then
    echo "inteiro e embaralhado: $(basename "$prog") ok (${seed:-sem semente})"
  else
    echo "inteiro e embaralhado: $(basename "$prog") FALHOU (${seed}; $log)"
    grep -E '^\[  FAILED  \]' "$log" | head -20
    status=1
  fi
done
exit $status
