#!/usr/bin/env bash
# Insert benchmark: `dpt -n ROWS -I` on a fresh product root (two generated
# tables, ROWS rows each, through the client stack and the vdbdrv driver)
# against insert_baseline, which inserts the very rows dpt stored into the
# same SQLite tables directly, in the same groups of 250 with a commit per
# group and the driver's durability setting. Prints the rows per second of
# each and their ratio. dpt is timed from start to end of its process (logon
# and driver start included), the baseline over its inserts and commits.
# Builds nothing: the programs are taken from build/bin, or from
# $VDB_BIN_DIR.
#
# Usage: bench/run_insert_bench.sh [ROWS]   (default 10000 per table)
# VDBDRV_SYNCHRONOUS=NORMAL in the environment relaxes both sides alike.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
ROWS="${1:-10000}"
TABLES=(ptabc001 ptabc002)

bench_setup dpt vdbdrv insert_baseline ptrows

# Wall-clock seconds of a command, with its output kept aside.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

"$BIN/dpt" -r 7 -D "${TABLES[@]}" >/dev/null
"$BIN/dpt" -C "${TABLES[@]}" >/dev/null

total=$((ROWS * ${#TABLES[@]}))
echo "== $ROWS rows into each of ${TABLES[*]} ($total rows), groups of 250," \
  "synchronous=${VDBDRV_SYNCHRONOUS:-FULL}"

dpt_s=$(seconds "$BIN/dpt" -n "$ROWS" -I "${TABLES[@]}")
# The rows must really be there and sound, or the time means nothing.
stored=$(bench_stored "${TABLES[@]}")
if [ "$stored" != "$total" ]; then
  echo "dpt stored $stored rows, not $total" >&2
  exit 1
fi

"$BIN/insert_baseline" create "$work/baseline.db" "$VSE" "${TABLES[@]}"
"$BIN/insert_baseline" replay "$work/baseline.db" "$VSE" "$VSE/data/visam.db" "${TABLES[@]}" >"$work/base.out"
read -r base_rows _ _ base_s _ <"$work/base.out"
if [ "$base_rows" != "$total" ]; then
  echo "the baseline inserted $base_rows rows, not $total" >&2
  exit 1
fi

awk -v n="$total" -v d="$dpt_s" -v b="$base_s" 'BEGIN {
  printf "dpt -I (client + driver)  %8.3f s  %9.0f rows/s\n", d, n / d
  printf "direct SQLite baseline    %8.3f s  %9.0f rows/s\n", b, n / b
  printf "ratio (dpt time / baseline time)  %.2f\n", d / b
}'
