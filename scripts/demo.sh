#!/usr/bin/env bash
# Sets up a fresh machine, builds dpt, lays out a product root with
# tools/mkroot and generates test data dictionaries with `dpt -D`, then runs
# a porting test against the SQLite driver vdbdrv: create the tables, fill
# them, insert-only test runs with timing tables, drop them; after each step
# it shows what was written, read straight from the driver's database by
# ptrows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
DPT="$ROOT/build/bin/dpt"

# A fresh product root for the demo. An earlier demo root is replaced; any
# other directory of that name is left alone.
DEMO_ROOT="${DEMO_ROOT:-$ROOT/demo-root}"
if [ -e "$DEMO_ROOT" ]; then
  if [ -f "$DEMO_ROOT/lib/fd6.1.pt" ]; then
    rm -rf "$DEMO_ROOT"
  else
    echo "$DEMO_ROOT exists and is no product root: not touching it" >&2
    exit 1
  fi
fi
"$ROOT/tools/mkroot" "$DEMO_ROOT" ptabc
export VSE="$DEMO_ROOT"
export USER=ptuser

echo
echo "== the product root"
(cd "$VSE" && find . | sort)

echo
echo "== dpt -V (version print)"
"$DPT" -V

echo
echo "== dpt -r 42 -D ptabc001 ptabc002 ptabc000"
"$DPT" -r 42 -D ptabc001 ptabc002 ptabc000
echo
ls -l "$VSE/dd/dpt.pd" "$VSE/dd/dptabc"

echo
echo "== the package's domain list: dd/dpt.pd/dpt.pd (first domains)"
head -n 14 "$VSE/dd/dpt.pd/dpt.pd"

echo
echo "== generated DD of ptabc001: its columns, then its indexes"
grep -A3 '^F$' "$VSE/dd/dptabc/dptabc001" | grep -E '^:(NAME|DOMA):' | paste - - | head -n 20
echo "..."
sed -n '/^I$/,$p' "$VSE/dd/dptabc/dptabc001"

echo
echo "== fixed layout ptabc000: $(grep -c '^F$' "$VSE/dd/dptabc/dptabc000") columns," \
  "$(grep -c '^I$' "$VSE/dd/dptabc/dptabc000") indexes; index 006:"
sed -n '/^:IDNO:006$/,/^:ACTI:/p' "$VSE/dd/dptabc/dptabc000"

echo
echo "== the same seed gives the same files"
cp "$VSE/dd/dptabc/dptabc001" "$VSE/tmp/dptabc001.first"
"$DPT" -r 42 -D ptabc001 >/dev/null
cmp "$VSE/dd/dptabc/dptabc001" "$VSE/tmp/dptabc001.first" && echo "dptabc001 identical for -r 42"

echo
echo "== a name that would leave the dictionary tree is refused"
"$DPT" -D "ptabc/../../../x" || echo "(exit status $?)"

echo
echo "== a prefix without its dictionary directory ends the run"
"$DPT" -D ptxyz001 || echo "(exit status $?)"

# The porting test proper, against the driver "visam" that lib/ipc_info
# names: it keeps every table in the SQLite file data/visam.db.
TABLES=(ptabc001 ptabc002)
PTROWS="$ROOT/build/bin/ptrows"

echo
echo "== dpt -p -C ${TABLES[*]} (create; -p reports every action)"
"$DPT" -p -C "${TABLES[@]}"
echo
ls -l "$VSE/data"
"$PTROWS" "$VSE" "${TABLES[@]}"

echo
echo "== dpt -n 600 -I ${TABLES[*]} (600 rows each, committed in groups of at most 250)"
"$DPT" -n 600 -I "${TABLES[@]}"
echo "-- stored: each row sums to 0 (mod 256) over its checked bytes, and so"
echo "-- does carrier byte 1 over the committed groups"
"$PTROWS" "$VSE" "${TABLES[@]}"

echo
echo "== dpt -p -n 3 -I ptabc001 (the report lines of one group)"
"$DPT" -p -n 3 -I ptabc001

echo
echo "== dpt -t 0 -k 2 -n 5 -m -T ${TABLES[*]} (two insert-only runs of five tests, timed)"
"$DPT" -t 0 -k 2 -n 5 -m -T "${TABLES[@]}"
echo
echo "== dpt -p -t 0 -n 2 -T ${TABLES[*]} (insert tests reported action by action)"
"$DPT" -p -t 0 -n 2 -T "${TABLES[@]}"
echo "-- stored: 1200 + 3 rows from -I, and 3 more per insert test (12 tests)"
"$PTROWS" "$VSE" "${TABLES[@]}"

echo
echo "== dpt -p -S ${TABLES[*]} (drop)"
"$DPT" -p -S "${TABLES[@]}"
"$PTROWS" "$VSE" "${TABLES[@]}" || echo "(exit status $?: the tables are gone)"

echo
echo "== product log: $VSE/log"
ls -l "$VSE/log"
