#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (in parallel).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--asan" ]]; then shift; exec bash scripts/test-asan.sh "$@"; fi
if [[ "${1:-}" == "--tsan" ]]; then shift; exec bash scripts/test-tsan.sh "$@"; fi
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
bash scripts/fuzz-csv.sh
# One PostgreSQL server for both runs below, so that neither skips the
# database's cases (the "postgres" label and the PostgreSQL half of the tenant tests).
source scripts/throwaway-postgres.sh
start_throwaway_postgres
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
bash scripts/test-whole.sh "$BUILD_DIR"
bash scripts/test-redis.sh
