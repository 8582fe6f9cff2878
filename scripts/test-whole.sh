#!/usr/bin/env bash
# Every test program once whole and shuffled, beside CTest's one process per
# case: a test that passes only alone (state left by another case, an order it
# relies on) fails here. The programs run side by side.
#   bash scripts/test-whole.sh [build folder]
#
# Each program's exit code goes to a file beside its log. `wait PID` is not
# used: with a small pid_max the tests' own children wrap the pid numbers
# while the programs run, and bash may forget a finished program's status
# ("pid N is not a child of this shell"), which read as a failure.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-${BUILD_DIR:-build}}"
export QT_QPA_PLATFORM=offscreen
progs=()
for prog in "$BUILD_DIR"/bin/test_*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  rm -f "$BUILD_DIR/$name.whole.rc"
  (
    "$prog" --gtest_shuffle >"$BUILD_DIR/$name.whole.log" 2>&1
    echo $? >"$BUILD_DIR/$name.whole.rc"
  ) &
  progs+=("$name")
done
wait
status=0
for name in "${progs[@]}"; do
  log="$BUILD_DIR/$name.whole.log"
  rc=$(cat "$BUILD_DIR/$name.whole.rc" 2>/dev/null || echo "sem código")
  seed=$(grep -m1 -o 'seed of [0-9]*' "$log" 2>/dev/null || true)
  if [ "$rc" = 0 ]; then
    echo "inteiro e embaralhado: $name ok (${seed:-sem semente})"
  else
    echo "inteiro e embaralhado: $name FALHOU (rc=$rc; ${seed}; $log)"
    grep -E '^\[  FAILED  \]' "$log" | head -20
    status=1
  fi
done
exit $status
