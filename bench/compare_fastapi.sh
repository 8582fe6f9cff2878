#!/usr/bin/env bash
# Side by side in one run: the hosted server's record feed against the same
# route served by FastAPI + uvicorn + pandas, over the same company folder
# (50,000 cattle rows and 200 session rows, bench/bench_data_feed.cpp) with the
# cache rule of the first implementation: answers kept while the files'
# greatest modification time is unchanged. Rounds alternate between the two so
# both see the same machine.
#   - warm: wrk on "/api/data?species=Bovino&limit=100" with gzip accepted;
#   - cold: one client, the session file appended before each request, so every
#     answer is built again.
# The Python packages come from Debian (python3-fastapi, python3-uvicorn,
# python3-pandas), installed here when missing: a benchmark tool only, never a
# dependency of the program.
#
#   bash bench/compare_fastapi.sh [rounds]        (BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-3}"
BUILD_DIR="${BUILD_DIR:-build}"
DURATION="${DURATION:-5s}"
COLD_REQUESTS="${COLD_REQUESTS:-300}"
PORT="${BENCH_PORT:-18766}"
PY_PORT=$((PORT + 1))
PY=/usr/bin/python3
[ -x "$PY" ] || PY="$(command -v python3)"

command -v wrk >/dev/null || { echo "wrk não encontrado: rode scripts/install-deps.sh" >&2; exit 1; }
if ! "$PY" -c 'import fastapi, uvicorn, pandas' 2>/dev/null; then
  echo "instalando python3-fastapi, python3-uvicorn e python3-pandas (só para este benchmark)..."
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends python3-fastapi python3-uvicorn python3-pandas >/dev/null
fi
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR" -j3 bench_data_feed >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/compare-fastapi-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_up() {
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "o servidor não respondeu: $1" >&2; cat "$2" >&2; exit 1
}

env TMPDIR="$WORK" RATE_LIMIT_CAPACITY=100000000 RATE_LIMIT_REFILL_RATE=100000000 LOG_JSON=true \
    "$BUILD_DIR/bin/bench_data_feed" --serve "$PORT" >"$WORK/ours.log" 2>&1 &
pids+=($!)
wait_up "http://127.0.0.1:$PORT/health" "$WORK/ours.log"
TOKEN="$(sed -n 's/^TOKEN //p' "$WORK/ours.log" | head -1)"
DADOS="$(sed -n 's/^DADOS //p' "$WORK/ours.log" | head -1)"

cat >"$WORK/feed_app.py" <<'PY'
# The record feed as the first implementation served it: pandas tables, a
# response cache keyed by the request and kept while the files' greatest
# modification time stands, gzip for answers of 800 bytes and more.
import os, sys, unicodedata
import pandas as pd
from fastapi import FastAPI
from fastapi.middleware.gzip import GZipMiddleware

FOLDER = os.environ["FEED_FOLDER"]
app = FastAPI()
app.add_middleware(GZipMiddleware, minimum_size=800)
_CACHE = {}

def normalize(name):
    s = unicodedata.normalize("NFKD", str(name).strip().upper())
    s = "".join(c for c in s if not unicodedata.combining(c))
    s = s.replace(" ", "_").replace(".", "_").replace("(", "").replace(")", "")
    while "__" in s: s = s.replace("__", "_")
    return s.strip("_")

def fold(species):
    return normalize(species).replace("_", " ")

def rows_of(path, limit, species=None):
    if not os.path.exists(path) or (limit is not None and limit <= 0): return []
    df = pd.read_csv(path, dtype=str, keep_default_na=False, encoding_errors="replace",
                     nrows=None if species else limit)
    df.columns = [normalize(c) for c in df.columns]
    name = os.path.basename(path)
    df["_SOURCE_FILE"] = name
    df["_ORIGINAL_IDX"] = df.index.astype(str)
    df["_RECORD_ID"] = name + "|" + df["_ORIGINAL_IDX"]
    if species and "ESPECIE" in df.columns:
        df = df[df["ESPECIE"].map(fold) == fold(species)]
    if limit: df = df.head(limit)
    return df.to_dict("records")

@app.get("/health")
def health():
    return {"status": "ok"}

@app.get("/api/data")
def get_all_data(species: str = "", limit: int = 0, company_id: str = ""):
    limit = max(0, min(limit, 50000))
    record = os.path.join(FOLDER, "CONTROLE_RASTREABILIDADE_" + fold(species).replace(" ", "_") + ".csv")
    session = os.path.join(FOLDER, "BALANCA_SESSION_CACHE.csv")
    mtime = max((os.path.getmtime(p) if os.path.exists(p) else 0.0) for p in (record, session))
    key = ("api_data_full_desktop", species.strip().upper(), limit, company_id)
    sig = (mtime, limit, "full", species, company_id)
    hit = _CACHE.get(key)
    if hit and hit[0] == sig: return hit[1]
    out = rows_of(record, limit or None)
    room = None if not limit else limit - len(out)
    if room is None or room > 0: out += rows_of(session, room, species)
    _CACHE[key] = (sig, out)
    return out
PY
(cd "$WORK" && FEED_FOLDER="$DADOS" "$PY" -m uvicorn feed_app:app --host 127.0.0.1 --port "$PY_PORT" \
   --log-level warning >"$WORK/fastapi.log" 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$PY_PORT/health" "$WORK/fastapi.log"

QUERY="/api/data?species=Bovino&limit=100&company_id=A"
cat >"$WORK/cold.py" <<'PY'
# One client, keep-alive; before each request one row more in the session
# file, so no answer comes from a cache. Prints requests per second.
import http.client, sys, time
port, path, folder, token, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
conn = http.client.HTTPConnection("127.0.0.1", port)
session = folder + "/BALANCA_SESSION_CACHE.csv"
headers = {"Accept-Encoding": "gzip", "X-API-Token": token}
t0 = time.perf_counter()
for i in range(n):
    with open(session, "a", encoding="utf-8") as f:
        f.write(f"08:00:00,C1,X{i},Bovino,1,0,1,MARABÁ,Fazenda,João,José,10/05/2025,BA-{i},,C1,C1,,,\r\n")
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    r.read()
    if r.status != 200: sys.exit(f"status {r.status}")
print(f"{n / (time.perf_counter() - t0):.1f}")
PY

rps() { sed -n 's/^Requests\/sec: *//p'; }
RES="$WORK/results"
: >"$RES"
for ((r = 1; r <= ROUNDS; r++)); do
  echo "ours $(wrk -t4 -c64 -d"$DURATION" -H "Accept-Encoding: gzip" -H "X-API-Token: $TOKEN" \
      "http://127.0.0.1:$PORT$QUERY" | rps)" >>"$RES"
  echo "fastapi $(wrk -t4 -c64 -d"$DURATION" -H "Accept-Encoding: gzip" "http://127.0.0.1:$PY_PORT$QUERY" | rps)" >>"$RES"
  echo "ours_cold $("$PY" "$WORK/cold.py" "$PORT" "$QUERY" "$DADOS" "$TOKEN" "$COLD_REQUESTS")" >>"$RES"
  echo "fastapi_cold $("$PY" "$WORK/cold.py" "$PY_PORT" "$QUERY" "$DADOS" "$TOKEN" "$COLD_REQUESTS")" >>"$RES"
done

"$PY" - "$RES" <<'PY'
import statistics, sys
vals = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 2: vals.setdefault(parts[0], []).append(float(parts[1]))
med = {k: statistics.median(v) for k, v in vals.items()}
print(f"warm, 100 rows: programa {med['ours']:.0f} req/s, FastAPI {med['fastapi']:.0f} req/s")
print(f"cold, 100 rows: programa {med['ours_cold']:.0f} req/s, FastAPI {med['fastapi_cold']:.0f} req/s")
print(f"api data: {med['ours'] / med['fastapi']:.1f} times the requests per second of FastAPI")
print(f"api data cold: {med['ours_cold'] / med['fastapi_cold']:.1f} times")
PY
