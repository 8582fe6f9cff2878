#!/usr/bin/env bash
# Runs the tests labelled "postgres" against a real PostgreSQL server: the one
# of DATABASE_URL when set, else a throw-away server
# (scripts/throwaway-postgres.sh). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
source scripts/throwaway-postgres.sh
start_throwaway_postgres
ctest --test-dir "$BUILD_DIR" --output-on-failure -L postgres "$@"
