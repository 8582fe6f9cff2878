#!/usr/bin/env bash
# The CTest suite once more as an ordinary user, so that a test that passes only
# for root (who writes through read-only files and folders) fails here. Run as
# root, it makes the user "$TAVERNIL_TEST_USER" (default "tavernil-teste") when
# missing and runs CTest as that user: the build is shared read-only (root's,
# never made writable), each run gets its own private home and temporary folders,
# and CTest keeps its logs in them. Run as an ordinary user, it is that user's
# plain CTest run. A PostgreSQL server is up for it as for scripts/test.sh.
#   bash scripts/test-unprivileged.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath "${BUILD_DIR:-build}")"
export QT_QPA_PLATFORM=offscreen
source scripts/throwaway-postgres.sh
start_throwaway_postgres

if [ "$(id -u)" -ne 0 ]; then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
  exit
fi

TEST_USER="${TAVERNIL_TEST_USER:-tavernil-teste}"
if ! id -u "$TEST_USER" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER"
fi
as_user() { runuser -u "$TEST_USER" -- "$@"; }

# The user must reach the tree: folders above it that others may not enter get
# the traversal bit (only that) for the run, and it is taken back afterwards.
opened=()
restore() {
  for d in "${opened[@]}"; do chmod o-x "$d" 2>/dev/null || true; done
  [ -n "${PRIVATE:-}" ] && rm -rf "$PRIVATE"
  stop_throwaway_postgres
}
trap restore EXIT
d="$(dirname "$BUILD_DIR")"
while [ "$d" != "/" ]; do
  if ! as_user test -x "$d"; then chmod o+x "$d"; opened+=("$d"); fi
  d="$(dirname "$d")"
done
if ! as_user test -r "$BUILD_DIR/CTestTestfile.cmake" || ! as_user test -r "$(pwd)/CMakeLists.txt"; then
  echo "O usuário $TEST_USER não consegue ler $BUILD_DIR e o código: a árvore precisa ser legível por outros usuários." >&2
  exit 1
fi

# The tests' own lists are made now, as root, so CTest never writes into the build as that user.
ctest --test-dir "$BUILD_DIR" -N >/dev/null

PRIVATE="$(mktemp -d /tmp/tavernil-usuario-XXXXXX)"
mkdir -p "$PRIVATE/home" "$PRIVATE/tmp" "$PRIVATE/ctest"
# CTest's own files (logs, timings) go to a folder of the user's that points at the build.
printf 'subdirs("%s")\n' "$BUILD_DIR" >"$PRIVATE/ctest/CTestTestfile.cmake"
chown -R "$TEST_USER:" "$PRIVATE"
chmod 700 "$PRIVATE"
echo "CTest como o usuário $TEST_USER (sem privilégios)"
as_user env -i PATH="$PATH" HOME="$PRIVATE/home" TMPDIR="$PRIVATE/tmp" LANG="${LANG:-C.UTF-8}" \
  QT_QPA_PLATFORM=offscreen TAVERNIL_TEST_DATABASE_URL="$TAVERNIL_TEST_DATABASE_URL" \
  ctest --test-dir "$PRIVATE/ctest" --output-on-failure -j "$(nproc)" "$@"
