#!/usr/bin/env bash
# Load test of the web server with wrk (not run by CI): GET /health and a JSON
# route (/openapi.json) on loopback, 64 keep-alive connections.
#
#   bash scripts/bench_http.sh            # 10 s per route
#   DURATION=30s CONNECTIONS=128 bash scripts/bench_http.sh
#
# The server runs in desktop mode (so /openapi.json exists) from a temporary
# program folder; its JSON log lines go to a file, as a service manager would
# keep them, and the rate limiter's bucket is raised so that wrk, one client on
# one address, is never throttled.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-4}"
PORT="${BENCH_PORT:-18765}"

command -v wrk >/dev/null || { echo "wrk não encontrado: rode scripts/install-deps.sh" >&2; exit 1; }
[ -x "$BUILD_DIR/bin/tavernil" ] || bash scripts/build.sh

work="$(mktemp -d)"
cleanup() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

env SERVER_MODE= HOME="$work" LOCALAPPDATA="$work/local" TAVERNIL_APP_DIR="$work/app" \
    RATE_LIMIT_CAPACITY=100000000 RATE_LIMIT_REFILL_RATE=100000000 LOG_JSON=true \
    "$BUILD_DIR/bin/tavernil" --server-only --host 127.0.0.1 --port "$PORT" >"$work/server.log" 2>&1 &
server_pid=$!

for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$PORT/health" >/dev/null || { echo "o servidor não respondeu" >&2; cat "$work/server.log" >&2; exit 1; }

echo "cores: $(nproc); connections: $CONNECTIONS; wrk threads: $THREADS; duration: $DURATION"
for path in /health /openapi.json; do
  echo
  echo "== GET $path"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT$path"
done
echo
echo "access records written: $(grep -c '"logger": "http.access"' "$work/server.log" || true)"
