#!/usr/bin/env bash
# The server and GUI tests under ThreadSanitizer, in their own build folder
# (build-tsan, or $TSAN_BUILD_DIR). Any race report fails the run.
#   bash scripts/test-tsan.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
JOBS="${JOBS:-$(nproc)}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
fi
ninja -C "$BUILD_DIR" -j "$JOBS" test_server test_gui tavernil
export QT_QPA_PLATFORM=offscreen
# Qt and the other system libraries are not built with the sanitizer: what
# they do inside themselves is left out (scripts/tsan.supp), our own code is not.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -L 'server|gui' -j "$JOBS" "$@"
