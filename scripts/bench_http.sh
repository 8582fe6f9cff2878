#!/usr/bin/env bash
# Load test of the web server with wrk (not run by CI): GET /health and a JSON
# route (/openapi.json) on loopback, 64 keep-alive connections; then what the
# request-metrics and rate-limit layers cost: a small JSON route that neither
# layer leaves out (/api/sync/bench of bench/bench_http_layers.cpp) and the app
# manifest /manifest.json, served with both layers and without them; then the
# scale floor's record feed on the hosted server (bench/bench_data_feed.cpp:
# 50,000 cattle rows and 200 session rows, company A's token, gzip accepted):
# 100 rows from the cache, 50,000 rows, and the change probe.
#
#   bash scripts/bench_http.sh            # 10 s per route
#   DURATION=30s CONNECTIONS=128 bash scripts/bench_http.sh
#   LAYERS_ONLY=1 bash scripts/bench_http.sh   # the layer comparison alone
#   FEED_ONLY=1 bash scripts/bench_http.sh     # the record feed alone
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
[ -x "$BUILD_DIR/bin/tavernil" ] && [ -x "$BUILD_DIR/bin/bench_http_layers" ] && [ -x "$BUILD_DIR/bin/bench_data_feed" ] ||
  bash scripts/build.sh

work="$(mktemp -d)"
cleanup() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_up() {
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "o servidor não respondeu" >&2; cat "$1" >&2; exit 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

echo "cores: $(nproc); connections: $CONNECTIONS; wrk threads: $THREADS; duration: $DURATION"

if [ -z "${LAYERS_ONLY:-}" ] && [ -z "${FEED_ONLY:-}" ]; then
  env SERVER_MODE= HOME="$work" LOCALAPPDATA="$work/local" TAVERNIL_APP_DIR="$work/app" \
      RATE_LIMIT_CAPACITY=100000000 RATE_LIMIT_REFILL_RATE=100000000 LOG_JSON=true \
      "$BUILD_DIR/bin/tavernil" --server-only --host 127.0.0.1 --port "$PORT" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_up "$work/server.log"
  for path in /health /openapi.json; do
    echo
    echo "== GET $path"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT$path"
  done
  echo
  echo "access records written: $(grep -c '"logger": "http.access"' "$work/server.log" || true)"
  stop_server
fi

# The same application with both layers, then without them; the limiter's
# bucket is raised so that wrk (one client) is never throttled.
[ -z "${FEED_ONLY:-}" ] && for mode in layers bare; do
  flag=""; [ "$mode" = bare ] && flag="--bare"
  env TMPDIR="$work" RATE_LIMIT_CAPACITY=100000000 RATE_LIMIT_REFILL_RATE=100000000 LOG_JSON=true \
      "$BUILD_DIR/bin/bench_http_layers" --serve "$PORT" $flag >"$work/$mode.log" 2>&1 &
  server_pid=$!
  wait_up "$work/$mode.log"
  for path in /api/sync/bench /manifest.json; do
    echo
    echo "== GET $path ($([ "$mode" = bare ] && echo "without metrics and rate limiting" || echo "with metrics and rate limiting"))"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT$path"
  done
  stop_server
done

# The record feed: the hosted application of bench_data_feed, its rate limiter
# raised; the token is company A's, printed by the server at its start.
if [ -z "${LAYERS_ONLY:-}" ]; then
  env TMPDIR="$work" RATE_LIMIT_CAPACITY=100000000 RATE_LIMIT_REFILL_RATE=100000000 LOG_JSON=true \
      "$BUILD_DIR/bin/bench_data_feed" --serve "$PORT" >"$work/feed.log" 2>&1 &
  server_pid=$!
  wait_up "$work/feed.log"
  token="$(sed -n 's/^TOKEN //p' "$work/feed.log" | head -1)"
  echo
  echo "== GET /health (the same server, for reference)"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/health"
  for path in "/api/data?species=Bovino&limit=100" "/api/data?species=Bovino&limit=50000" \
              "/api/data/meta?species=Bovino"; do
    echo
    echo "== GET $path (hosted, gzip)"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Accept-Encoding: gzip" \
        -H "X-API-Token: $token" "http://127.0.0.1:$PORT$path&company_id=A"
  done
  stop_server
fi
