#!/usr/bin/env bash
# Fuzzes the store's CSV reader for about a minute (FUZZ_SECONDS): libFuzzer with
# AddressSanitizer and UBSan when clang is installed, else a bounded loop of
# random inputs built with g++ and the same sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${FUZZ_SECONDS:-60}"
OUT="${BUILD_DIR:-build}/fuzz"
mkdir -p "$OUT"
SOURCES=(tests/fuzz/csv_reader_fuzz.cpp src/core/text/text_table.cpp src/core/text/text_utils.cpp)
FLAGS=(-std=c++20 -O1 -g -Isrc -fsanitize=address,undefined -fno-sanitize-recover=undefined)
if command -v clang++ >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o "$OUT/probe" 2>/dev/null; then
  clang++ "${FLAGS[@]}" -fsanitize=fuzzer "${SOURCES[@]}" -lutf8proc -o "$OUT/csv_reader_fuzz"
  mkdir -p "$OUT/corpus"
  printf 'A,B\r\n1,"x, y"\r\n"l1\nl2",2,3\r\n' >"$OUT/corpus/seed1"
  printf 'A,A,,A.1\r\n"\r\n' >"$OUT/corpus/seed2"
  "$OUT/csv_reader_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$OUT/corpus" 2>&1 | tail -n 15
else
  g++ "${FLAGS[@]}" -DCSV_FUZZ_RANDOM_LOOP "${SOURCES[@]}" -lutf8proc -o "$OUT/csv_reader_loop"
  "$OUT/csv_reader_loop" "$SECONDS_TO_RUN"
fi
