#!/usr/bin/env bash
# Runs the tests labelled "postgres" against a real PostgreSQL server.
#
# With DATABASE_URL set, that server is used as it is (its role must be allowed
# to create and drop databases: each test makes one of its own). Otherwise a
# throw-away server is started: initdb in a temporary folder (owned by the
# "postgres" user when run as root, since initdb refuses root), pg_ctl on a free
# loopback port, and it is stopped by the pid in its "postmaster.pid" whatever
# happens. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen

if [ -n "${DATABASE_URL:-}" ]; then
  exec ctest --test-dir "$BUILD_DIR" --output-on-failure -L postgres "$@"
fi

PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$PG_BIN" ] || [ ! -x "$PG_BIN/initdb" ]; then
  echo "PostgreSQL server binaries not found under /usr/lib/postgresql (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

DIR="$(mktemp -d /tmp/tavernil-pg-XXXXXX)"
as_owner() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$DIR"
  as_owner() { runuser -u postgres -- "$@"; }
fi

stop_server() {
  local pidfile="$DIR/data/postmaster.pid" pid
  if [ -f "$pidfile" ]; then
    pid="$(head -n 1 "$pidfile")"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true  # fast shutdown
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$DIR"
}
trap stop_server EXIT

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
as_owner "$PG_BIN/initdb" -A trust -U tavernil -D "$DIR/data" >"$DIR/initdb.log" 2>&1 || {
  cat "$DIR/initdb.log" >&2; exit 1; }
as_owner "$PG_BIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w \
  -o "-p $PORT -k $DIR -c listen_addresses=127.0.0.1" start >/dev/null || {
  cat "$DIR/server.log" >&2; exit 1; }

DATABASE_URL="postgresql://tavernil@127.0.0.1:$PORT/postgres" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -L postgres "$@"
