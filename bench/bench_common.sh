# The part the benchmark scripts share, sourced by each after its own
# `set -euo pipefail`: where the repository and the programs are (build/bin,
# or $VDB_BIN_DIR), a scratch folder removed on exit, and a fresh product
# root in it for the ptabc package.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$(cd "${VDB_BIN_DIR:-$ROOT/build/bin}" 2>/dev/null && pwd || echo "${VDB_BIN_DIR:-$ROOT/build/bin}")"

# bench_setup PROGRAM...: stops unless every program is built, then sets
# $work (removed on exit) and exports VSE and USER for a new root in it.
bench_setup() {
  local p
  for p in "$@"; do
    if [ ! -x "$BIN/$p" ]; then
      echo "$(basename "$0"): $BIN/$p is missing: build first (cmake --build build)" >&2
      exit 1
    fi
  done
  work="$(mktemp -d /tmp/vdbbench.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  VDB_BUILD_DIR="$BIN/.." "$ROOT/tools/mkroot" "$work/root" ptabc >/dev/null
  export VSE="$work/root" USER=ptuser
}

# bench_stored TABLE...: the rows ptrows finds in the tables, which must keep
# the checksum rules; its report goes to stderr and the script stops if not.
bench_stored() {
  "$BIN/ptrows" "$VSE" "$@" >"$work/check.out" || { cat "$work/check.out" >&2; exit 1; }
  awk '/^all tables/ { print $3 }' "$work/check.out"
}
