#!/usr/bin/env bash
# Sourced by the test scripts: `start_throwaway_postgres` makes the PostgreSQL
# server the database tests use and exports its address as
# TAVERNIL_TEST_DATABASE_URL (the tests read it, the program never does, so no
# other test starts using PostgreSQL). With DATABASE_URL (or
# TAVERNIL_TEST_DATABASE_URL) already set, that server is used as it is: its role
# must be allowed to create and drop databases, as each test makes one of its own.
# Otherwise a throw-away server is started: initdb in a temporary folder (owned
# by the "postgres" user when run as root, since initdb refuses root), pg_ctl on
# a free loopback port with trust for loopback, stopped by the pid in its
# "postmaster.pid" when the sourcing script exits, whatever happens.

start_throwaway_postgres() {
  if [ -n "${TAVERNIL_TEST_DATABASE_URL:-}" ]; then return 0; fi
  if [ -n "${DATABASE_URL:-}" ]; then
    export TAVERNIL_TEST_DATABASE_URL="$DATABASE_URL"
    return 0
  fi
  local pg_bin port
  pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$pg_bin" ] || [ ! -x "$pg_bin/initdb" ]; then
    echo "PostgreSQL server binaries not found under /usr/lib/postgresql (scripts/install-deps.sh installs them)" >&2
    return 1
  fi
  PG_THROWAWAY_DIR="$(mktemp -d /tmp/tavernil-pg-XXXXXX)"
  trap stop_throwaway_postgres EXIT
  local -a as_owner=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$PG_THROWAWAY_DIR"
    as_owner=(runuser -u postgres --)
  fi
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "${as_owner[@]}" "$pg_bin/initdb" -A trust -U tavernil -D "$PG_THROWAWAY_DIR/data" \
    >"$PG_THROWAWAY_DIR/initdb.log" 2>&1 || { cat "$PG_THROWAWAY_DIR/initdb.log" >&2; return 1; }
  "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$PG_THROWAWAY_DIR/data" -l "$PG_THROWAWAY_DIR/server.log" -w \
    -o "-p $port -k $PG_THROWAWAY_DIR -c listen_addresses=127.0.0.1 -c max_connections=300" start >/dev/null ||
    { cat "$PG_THROWAWAY_DIR/server.log" >&2; return 1; }
  export TAVERNIL_TEST_DATABASE_URL="postgresql://tavernil@127.0.0.1:$port/postgres"
}

stop_throwaway_postgres() {
  [ -n "${PG_THROWAWAY_DIR:-}" ] || return 0
  local pidfile="$PG_THROWAWAY_DIR/data/postmaster.pid" pid
  if [ -f "$pidfile" ]; then
    pid="$(head -n 1 "$pidfile")"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true  # fast shutdown
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$PG_THROWAWAY_DIR"
  PG_THROWAWAY_DIR=""
}
