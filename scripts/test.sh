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
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
bash scripts/test-whole.sh "$BUILD_DIR"
bash scripts/test-postgres.sh
bash scripts/test-redis.sh
