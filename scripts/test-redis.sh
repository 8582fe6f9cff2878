#!/usr/bin/env bash
# Runs the tests labelled "redis" against a real Redis server.
#
# With TAVERNIL_TEST_REDIS_URL set, that server is used as it is (each test
# takes a database number of its own from it). Otherwise a throw-away
# redis-server is started on a free loopback port with a temporary folder and
# no persistence, and it is stopped by its pid whatever happens, so runs of
# other checkouts on the same machine never meet it. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen

if [ -n "${TAVERNIL_TEST_REDIS_URL:-}" ]; then
  exec ctest --test-dir "$BUILD_DIR" --output-on-failure -L redis "$@"
fi

if ! command -v redis-server >/dev/null 2>&1; then
  echo "redis-server not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

DIR="$(mktemp -d /tmp/tavernil-redis-XXXXXX)"
stop_server() {
  local pid=""
  [ -f "$DIR/redis.pid" ] && pid="$(head -n 1 "$DIR/redis.pid")"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap stop_server EXIT

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
redis-server --bind 127.0.0.1 --port "$PORT" --save "" --appendonly no --dir "$DIR" \
  --databases 1024 --daemonize yes --pidfile "$DIR/redis.pid" --logfile "$DIR/redis.log" >/dev/null
for _ in $(seq 1 100); do
  [ "$(redis-cli -h 127.0.0.1 -p "$PORT" ping 2>/dev/null || true)" = "PONG" ] && break
  sleep 0.1
done
if [ "$(redis-cli -h 127.0.0.1 -p "$PORT" ping 2>/dev/null || true)" != "PONG" ]; then
  cat "$DIR/redis.log" >&2 || true
  exit 1
fi

TAVERNIL_TEST_REDIS_URL="redis://127.0.0.1:$PORT" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -L redis "$@"
