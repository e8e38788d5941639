#!/usr/bin/env bash
# Read and mix benchmark: `dpt -t 5 -d SECONDS` (random reads: every test
# reads nine rows at random keys, through the client's table scans, the
# query processor and the vdbdrv driver) and `dpt -t -1 -d SECONDS` (tests
# drawn at random with dpt's weights: 45% random reads, 30% sequential reads,
# 5% each of insert, delete, insert+delete, update and sequential delete) on
# a fresh product root with three filled tables, against read_baseline,
# which does the same tests on a copy of the same database with a pipe round
# trip to a stand-in driver process and one SQLite statement per row action
# (the floor: no client stack, no query processor). Prints the tests per
# second of each, the row actions per second of the floor, and the ratio
# dpt/floor of the rates; the goal of the product is 0.5 or more.
# Builds nothing: the programs are taken from build/bin, or from
# $VDB_BIN_DIR. Numbers depend on the machine's load: run it on a quiet one.
#
# Usage: bench/run_read_bench.sh [SECONDS [ROWS]]   (defaults 10 s, 10000 rows
# per table; the mix deletes more than it inserts, so the tables must hold
# enough rows to last the run)
# VDBDRV_SYNCHRONOUS=NORMAL in the environment relaxes both sides alike.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
SECONDS_PER_RUN="${1:-10}"
ROWS="${2:-10000}"
TABLES=(ptabc001 ptabc002 ptabc003)

bench_setup dpt vdbdrv read_baseline ptrows
# Seed 11 gives layouts whose unique keys all hold a column that -I counts
# up, so that every row of -I goes in.
"$BIN/dpt" -r 11 -D "${TABLES[@]}" >/dev/null
"$BIN/dpt" -C "${TABLES[@]}" >/dev/null
"$BIN/dpt" -n "$ROWS" -I "${TABLES[@]}" >/dev/null
stored=$(bench_stored "${TABLES[@]}")
if [ "$stored" != "$((ROWS * ${#TABLES[@]}))" ]; then
  echo "dpt -I stored $stored rows, not $((ROWS * ${#TABLES[@]}))" >&2
  exit 1
fi

# The reads must really answer, or the rate means nothing: a short reported
# run may fail only where a random key lies past the last row (E_VDB_NOREC,
# E_VDB_ENDFILE). It changes nothing that the timed runs would notice:
# random reads only.
"$BIN/dpt" -e -t 5 -n 20 -T "${TABLES[@]}" >"$work/probe.out" 2>&1
if grep -v -E '^Action: |:[A-Za-z_ ]+ e (E_VDB_NOREC|E_VDB_ENDFILE)$| finished\.$' "$work/probe.out" >&2; then
  echo "$(basename "$0"): dpt's random reads fail (above): no table scans in this build?" >&2
  exit 1
fi

echo "== ${TABLES[*]}, $ROWS rows each; $SECONDS_PER_RUN s per run, one set of actions per" \
  "transaction, synchronous=${VDBDRV_SYNCHRONOUS:-FULL}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# dpt's rate line "  DURATION  TESTS  TESTS/S" of a -d run.
dpt_rate() {
  "$BIN/dpt" -t "$1" -d "$SECONDS_PER_RUN" -T "${TABLES[@]}" >"$work/dpt.out" 2>&1 ||
    { cat "$work/dpt.out" >&2; return 1; }
  awk 'NF == 3 && $1 ~ /^[0-9]+$/ { print $2, $3 }' "$work/dpt.out"
}

# The floor's "TESTS tests ACTIONS actions in S s" on its own copy of the
# filled tables: it runs before dpt's mix changes them.
floor_rate() {
  "$BIN/read_baseline" "$1" "$work/floor.db" "$VSE/data/visam.db" "$VSE" "$SECONDS_PER_RUN" 1 "${TABLES[@]}" \
    >"$work/floor.out" || return 1
  awk '{ printf "%d %.1f %.1f\n", $1, $1 / $6, $3 / $6 }' "$work/floor.out"
}

read -r floor_read_tests floor_read_rate floor_read_actions < <(floor_rate read)
read -r dpt_read_tests dpt_read_rate < <(dpt_rate 5)
read -r floor_mix_tests floor_mix_rate floor_mix_actions < <(floor_rate mix)
read -r dpt_mix_tests dpt_mix_rate < <(dpt_rate -1)
if [ -z "${floor_read_rate:-}" ] || [ -z "${floor_mix_rate:-}" ]; then
  echo "$(basename "$0"): read_baseline failed" >&2
  exit 1
fi
if [ -z "${dpt_read_rate:-}" ] || [ -z "${dpt_mix_rate:-}" ]; then
  echo "$(basename "$0"): dpt printed no rate line" >&2
  cat "$work/dpt.out" >&2
  exit 1
fi

awk -v dr="$dpt_read_rate" -v dt="$dpt_read_tests" -v fr="$floor_read_rate" -v ft="$floor_read_tests" \
  -v fa="$floor_read_actions" -v dm="$dpt_mix_rate" -v dmt="$dpt_mix_tests" -v fm="$floor_mix_rate" \
  -v fmt="$floor_mix_tests" -v fma="$floor_mix_actions" 'BEGIN {
  printf "%-34s %8s %10s %14s\n", "", "tests", "tests/s", "row actions/s"
  printf "%-34s %8d %10.1f\n", "dpt -t 5 (random reads)", dt, dr
  printf "%-34s %8d %10.1f %14.0f\n", "floor, random reads", ft, fr, fa
  printf "%-34s %8d %10.1f\n", "dpt -t -1 (random mix)", dmt, dm
  printf "%-34s %8d %10.1f %14.0f\n", "floor, random mix", fmt, fm, fma
  printf "ratio dpt/floor: random reads %.2f, random mix %.2f (goal: 0.5 or more)\n", dr / fr, dm / fm
}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The mix changed the tables: they must still keep the checksum rules, or
# the figures of the mix are not those of a correct run.
if ! "$BIN/ptrows" "$VSE" "${TABLES[@]}" >"$work/check.out"; then
  cat "$work/check.out" >&2
  echo "$(basename "$0"): dpt's mix left rows that break the checksum rules (above)" >&2
  exit 1
fi
