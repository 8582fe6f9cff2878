#!/usr/bin/env bash
# Side by side in one run: pandas read_csv(dtype=str) against the store's reader
# on two 50,000-row species files (CR LF, 19 store columns, quoted cells with
# commas and line breaks, accented text). Rounds alternate between the two so
# both see the same machine. pandas comes from Debian's python3-pandas, installed
# here when missing: a benchmark tool only, never a dependency of the program.
#
#   bash bench/compare_pandas.sh [rounds]        (BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-7}"
BUILD_DIR="${BUILD_DIR:-build}"
# Debian's interpreter, which is the one python3-pandas installs for.
PY=/usr/bin/python3
[ -x "$PY" ] || PY="$(command -v python3)"

if ! "$PY" -c 'import pandas' 2>/dev/null; then
  echo "instalando python3-pandas (só para este benchmark)..."
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends python3-pandas >/dev/null
fi
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR" -j3 csv_process bench_store >/dev/null
PROC="$BUILD_DIR/bin/csv_process"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/compare-pandas-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$PY" - "$WORK" <<'PY'
import random, sys
folder = sys.argv[1]
cols = ["HORA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)", "NOME DA FAZENDA",
        "PROP. (DESTINO)", "PROP. (ORIGEM)", "DATA", "G.T.A.", "OBSERVAÇÕES", "CURRAL_MACHOS", "CURRAL_FEMEAS",
        "TIMESTAMP_GTA", "MARCA", "TIMESTAMP_MODIFICACAO"]
cities = ["SÃO FÉLIX DO XINGU", "REDENÇÃO", "MARABÁ", "CONCEIÇÃO DO ARAGUAIA", "XINGUARA"]
people = ["João da Silva", "José Antônio", "Frigorífico Central", "Conceição Araújo"]
def q(s):
    return '"' + s.replace('"', '""') + '"' if any(c in s for c in ',"\r\n') else s
for key, species in (("BOVINO", "Bovino"), ("SUINO", "Suíno")):
    rnd = random.Random(key)
    with open(f"{folder}/CONTROLE_RASTREABILIDADE_{key}.csv", "w", encoding="utf-8", newline="") as f:
        f.write(",".join(q(c) for c in cols) + "\r\n")
        for i in range(50000):
            m, fe = rnd.randint(0, 20), rnd.randint(0, 15)
            obs = ""
            if i % 10 == 0: obs = "chegou agitado, \"bravo\""
            elif i % 25 == 0: obs = "linha 1\r\nlinha 2, fim"
            row = [f"08:{i % 60:02d}:00", f"C{i % 40}", f"F{i}", species, str(m), str(fe), str(m + fe),
                   cities[i % 5], f"Fazenda Boa Esperança, lote {i}", people[i % 4], people[(i + 1) % 4],
                   "10/05/2025", f"BA-{i}", obs, f"C{i % 7}", f"C{i % 9}", "2025-05-10 08:00:00",
                   "VERDE" if i % 3 else "", "2025-05-10 08:00:00"]
            f.write(",".join(q(c) for c in row) + "\r\n")
with open(f"{folder}/linha_8k.csv", "w", newline="") as f:
    f.write(",".join(cols) + "\r\n" + "," * 8192 + "\r\n")
PY
F1="$WORK/CONTROLE_RASTREABILIDADE_BOVINO.csv"
F2="$WORK/CONTROLE_RASTREABILIDADE_SUINO.csv"
cat "$F1" "$F2" >/dev/null  # into the page cache

RES="$WORK/results"
: >"$RES"
now_ms() { date +%s%N; }
for ((r = 1; r <= ROUNDS; r++)); do
  "$PY" - "$F1" "$F2" >>"$RES" <<'PY'
import sys, time
import pandas as pd
for _ in range(3):
    t0 = time.perf_counter()
    frames = [pd.read_csv(p, dtype=str) for p in sys.argv[1:]]  # held together, as the program holds its tables
    n = sum(len(f) for f in frames)
    print(f"pandas {1000 * (time.perf_counter() - t0):.3f} {n}")
PY
  "$PROC" parse 3 "$F1" "$F2" >>"$RES"
  "$PROC" view 3 "$WORK" >>"$RES"
  "$PROC" cat 3 "$F1" "$F2" >>"$RES"
  "$PROC" parse 1 "$WORK/linha_8k.csv" 2>/dev/null | sed 's/^parse/wide/' >>"$RES"
  t0=$(now_ms)
  "$PY" -c 'import sys, pandas as pd; [pd.read_csv(p, dtype=str) for p in sys.argv[1:]]' "$F1" "$F2"
  t1=$(now_ms)
  "$PROC" once "$F1" "$F2" >/dev/null
  t2=$(now_ms)
  echo "pandas_process $(((t1 - t0) / 1000)).0e-3 0" | awk '{printf "pandas_process %.3f 0\n", $2 * 1}' >>"$RES"
  echo "process $(((t2 - t1) / 1000)).0e-3 0" | awk '{printf "process %.3f 0\n", $2 * 1}' >>"$RES"
done
"$BUILD_DIR/bin/bench_store" --benchmark_filter='^BM_FastSaveInto50k$' --benchmark_repetitions=5 \
  --benchmark_format=json 2>/dev/null >"$WORK/save.json"

"$PY" - "$RES" "$WORK/save.json" "$(($(stat -c %s "$F1") + $(stat -c %s "$F2")))" <<'PY'
import json, statistics, sys
res, save, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
times, peaks = {}, []
for line in open(res):
    parts = line.split()
    if len(parts) < 2 or parts[0] not in ("pandas", "parse", "view", "cat", "wide", "pandas_process", "process",
                                          "peak_bytes"):
        continue  # log lines of the program
    kind, value = parts[0], parts[1]
    if kind == "peak_bytes": peaks.append(int(value))
    else: times.setdefault(kind, []).append(float(value))
med = {k: statistics.median(v) for k, v in times.items()}
runs = json.load(open(save))["benchmarks"]
save_ms = statistics.median(b["real_time"] for b in runs if b.get("run_type") == "iteration")
unit = runs[0].get("time_unit", "ms")
save_ms *= {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
mb = size / 1e6
print(f"arquivos: 2 x 50000 linhas, {mb:.1f} MB")
print(f"pandas read_csv(dtype=str), no processo: {med['pandas']:.1f} ms")
print(f"safe_read_csv dos dois:                 {med['parse']:.1f} ms ({mb / med['parse'] * 1000:.0f} MB/s)")
print(f"visão ler_csv():                        {med['view']:.1f} ms, pico {max(peaks) / 2**20:.1f} MiB"
      f" ({max(peaks) / size:.2f}x os bytes)")
print(f"leitura dos bytes (cache de páginas):   {med['cat']:.2f} ms ({mb / med['cat'] * 1000:.0f} MB/s, o limite)")
print(f"linha de 8 KB:                          {med['wide']:.2f} ms")
print(f"processo inteiro: python {med['pandas_process']:.0f} ms, programa {med['process']:.1f} ms")
print(f"parse: {med['pandas'] / med['parse']:.1f} times faster than pandas")
print(f"whole process: {med['pandas_process'] / med['process']:.1f} times faster than pandas")
print(f"merged view: {med['view'] / med['parse']:.2f} times the parse")
print(f"typed save into 50000 rows: {save_ms:.3f} ms")
PY
