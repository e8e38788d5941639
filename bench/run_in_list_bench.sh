#!/usr/bin/env bash
# How the cost of a query grows with the length of its IN list: vsql runs
# `SELECT COUNT(t) :n FROM t WHERE fld000 IN (...)` with N and with 4N
# constants (every value twice) on an empty generated table, and the script
# prints the seconds of each and their ratio. A list read in O(n log n)
# gives a ratio a little above 4; one that compares every constant with all
# before it gives 16. After a build; it builds nothing.
#
# Usage: bench/run_in_list_bench.sh [N]   (N defaults to 25000)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"

n="${1:-25000}"
bench_setup dpt vsql
"$BIN/dpt" -r 7 -D ptabc001 >/dev/null
"$BIN/dpt" -C ptabc001 >/dev/null

# seconds COUNT: the wall time of the query with COUNT constants.
seconds() {
  local count="$1" file="$work/in$1.sql"
  awk -v n="$count" 'BEGIN {
      printf "SELECT COUNT(ptabc001) :n FROM ptabc001 WHERE fld000 IN (";
      for (i = 0; i < n; i++) printf "%s%d", (i ? ", " : ""), int(i / 2);
      print ")" }' >"$file"
  local start end
  start=$(date +%s.%N)
  "$BIN/vsql" -f "$file" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' 
}

# A first run warms the caches of both.
seconds "$n" >/dev/null
small=$(seconds "$n")
large=$(seconds $((4 * n)))
printf 'IN list of %d constants: %.3f s\n' "$n" "$small"
printf 'IN list of %d constants: %.3f s\n' $((4 * n)) "$large"
awk -v s="$small" -v l="$large" 'BEGIN {
    printf "ratio: %.2f (about 4 when the list is read in O(n log n), 16 when in O(n^2))\n", l / s }' 
