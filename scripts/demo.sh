#!/usr/bin/env bash
# Sets up a fresh machine, builds dpt, lays out a product root with
# tools/mkroot and generates test data dictionaries with `dpt -D`, then runs
# the complete porting test against the SQLite driver vdbdrv: create the
# tables, fill them, test runs of random actions with timing tables, the
# checksums per row and per table, a dump of one table, drop them; after
# each changing step it shows what was written, read straight from the
# driver's database by ptrows.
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
echo "== dpt -t -1 -k 3 -n 40 -m -T ${TABLES[*]} (three timed runs of 40 tests, each drawn at random:"
echo "== reads in key order and at random keys, inserts, deletes, exchanges between rows)"
"$DPT" -t -1 -k 3 -n 40 -m -T "${TABLES[@]}"
echo
echo "== dpt -r 42 -p -t -1 -n 2 -T ${TABLES[*]} (two random tests reported action by action)"
"$DPT" -r 42 -p -t -1 -n 2 -T "${TABLES[@]}"
echo
echo "== dpt -t 5 -d 2 -T ${TABLES[*]} (random reads for 2 seconds: seconds, tests, tests per second)"
"$DPT" -t 5 -d 2 -T "${TABLES[@]}"
echo "-- stored after the runs: every row still sums to 0, carrier byte 1 over both tables too"
# A broken rule is shown, and the demo goes on to the checksums, which must
# then report it too; its exit status tells at the end.
broken=0
"$PTROWS" "$VSE" "${TABLES[@]}" || { broken=$?; echo "-- the stored rows break the checksum rules"; }

echo
echo "== dpt -Z ${TABLES[*]} (checksum per row: 0 for every table)"
"$DPT" -Z "${TABLES[@]}"
echo
echo "== dpt -Y ${TABLES[*]} (checksum per table: the total over the tables is 0)"
"$DPT" -Y "${TABLES[@]}"

echo
echo "== dpt -P ptabc001 (dump in key order: the first rows of $("$PTROWS" "$VSE" ptabc001 |
  awk '/^ptabc001/ { print $2 }'))"
"$DPT" -P ptabc001 >"$VSE/tmp/dump.out"
head -n 8 "$VSE/tmp/dump.out"
echo "... $(($(wc -l <"$VSE/tmp/dump.out") - 1)) rows printed"

# Domain checks and permissions, through the loader vload (the client's
# own row actions) on a hand-written table and on ptabc001.
VLOAD="$ROOT/build/bin/vload"
echo
echo "== domain checks: the sample table dcchk001 (code|note|price|qty) with 'domaincheck: 1'"
cp -r "$ROOT/tools/sample-root/dd/ddc.pd" "$ROOT/tools/sample-root/dd/ddcchk" "$VSE/dd/"
grep -E '^:(NAME|LETT|CONV|ILLC|DIGV|RANG):' "$VSE/dd/ddc.pd/ddc.pd"
cp "$VSE/lib/user/u/uptuser" "$VSE/tmp/uptuser.plain"
echo "domaincheck: 1" >>"$VSE/lib/user/u/uptuser"
"$VLOAD" -C dcchk001 /dev/null
printf 'ABC|fine|12.5|5\nABG|fine|12.5|5\n' >"$VSE/tmp/rows.txt"
cat "$VSE/tmp/rows.txt"
"$VLOAD" dcchk001 "$VSE/tmp/rows.txt" || echo "(exit status $?: line 2 breaks its domain, nothing stored)"
echo "-- the log line:"
grep "not according to" "$VSE/log/log.vload" | tail -n 1
printf 'ABC|fine|12.5|5\nDEF|ok|9999.5|500\n' >"$VSE/tmp/rows.txt"
"$VLOAD" dcchk001 "$VSE/tmp/rows.txt"
cp "$VSE/tmp/uptuser.plain" "$VSE/lib/user/u/uptuser"

echo
echo "== permissions: lib/vdbdrv.perm lets this user only update ptabc001 (mode 5)"
echo 'ptabc001|-1|0|5||' >"$VSE/lib/vdbdrv.perm"
cat "$VSE/lib/vdbdrv.perm"
# VDB_DEBUG=2 traces the driver exchanges: the dictionary goes to the
# driver, whose answer carries the permissions, and the client refuses the
# inserts itself, before any request.
VDB_DEBUG=2 "$DPT" -n 3 -I ptabc001 2>"$VSE/tmp/perm.trace" || echo "(exit status $?: the inserts are refused)"
grep -E "DD_INFO_TABLE|PERM_READ|^dpt:" "$VSE/tmp/perm.trace"
rm "$VSE/lib/vdbdrv.perm"

echo
echo "== references across two drivers: the sample parent table dcpar001 on driver 'oracle',"
echo "== its child table dcchd001 on 'visam'; the client checks the parents and keeps their counters"
cp -r "$ROOT/tools/sample-root/dd/ddcpar" "$ROOT/tools/sample-root/dd/ddcchd" "$VSE/dd/"
cp "$VSE/lib/ipc_info" "$VSE/tmp/ipc_info.plain"
cp "$VSE/lib/tabledef6.1" "$VSE/tmp/tabledef6.1.plain"
echo 'oracle  pipe  ${VSE}/bin/vdbdrv' >>"$VSE/lib/ipc_info"
printf 'dcpar001:*:oracle\n*:*:visam\n' >"$VSE/lib/tabledef6.1"
printf '0|0|1\n0|0|2\n' >"$VSE/tmp/parents.txt"
"$VLOAD" -C dcpar001 "$VSE/tmp/parents.txt"
printf '10|1\n11|1\n12|2\n' >"$VSE/tmp/children.txt"
"$VLOAD" -C dcchd001 "$VSE/tmp/children.txt"
echo "-- a child whose parent 99 does not exist: the whole batch is refused"
printf '13|2\n14|99\n' >"$VSE/tmp/children.txt"
"$VLOAD" dcchd001 "$VSE/tmp/children.txt" || echo "(exit status $?)"
echo "-- the parents (pk|Refcntd|Refcntu): each counter equals its children"
"$ROOT/build/bin/vsql" "SELECT a.* FROM dcpar001 a"
echo "-- the children (ck|pref)"
"$ROOT/build/bin/vsql" "SELECT a.* FROM dcchd001 a"
cp "$VSE/tmp/ipc_info.plain" "$VSE/lib/ipc_info"
cp "$VSE/tmp/tabledef6.1.plain" "$VSE/lib/tabledef6.1"

echo
echo "== dpt -p -S ${TABLES[*]} (drop)"
"$DPT" -p -S "${TABLES[@]}"
"$PTROWS" "$VSE" "${TABLES[@]}" || echo "(exit status $?: the tables are gone)"

echo
echo "== product log: $VSE/log"
ls -l "$VSE/log"
exit "$broken"
