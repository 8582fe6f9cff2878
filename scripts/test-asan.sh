#!/usr/bin/env bash
# The web server's tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of their own ("build-asan"). Called by `scripts/test.sh --asan`.
# `--gui FILTER` builds and runs the GUI tests instead, only those FILTER names
# (a --gtest_filter pattern, e.g. 'RemoteAccessDialog*'), offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
JOBS="${JOBS:-3}"
TARGET=test_server
ARGS=()
if [[ "${1:-}" == "--gui" ]]; then
  TARGET=test_gui
  shift
  if [[ $# -gt 0 ]]; then
    ARGS=("--gtest_filter=$1")
    shift
  fi
fi
# The vptr check refers to the type information of every polymorphic class it
# meets, which the system's SOCI library does not export: programs linking the
# tenant database would not link with it.
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
    -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
fi
ninja -C "$BUILD_DIR" -j "$JOBS" "$TARGET"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Environment blocks replaced by set_env are never freed on purpose (another
# thread may still read the old one): not leaks.
supp="$(mktemp)"
trap 'rm -f "$supp"' EXIT
# The embedded Python of the script models keeps its interpreter to the end.
printf 'leak:leaked_entry\nleak:replace_environment\nleak:libpython3\n' > "$supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp:print_suppressions=0}"
"$BUILD_DIR/bin/$TARGET" --gtest_shuffle "${ARGS[@]}" "$@"
