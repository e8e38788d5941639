#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite in a
# Release tree and in a tree with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the fuzz targets for a bounded time in a clang libFuzzer tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "== Release build"
build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" --timeout 600) || status=1

# The fuzz targets (SQL parser, RDS block reader) run for a bounded time in a
# clang tree when clang's libFuzzer is on the machine; every other tree
# replays their seeds and regression inputs.
if command -v clang++ >/dev/null 2>&1; then
  echo "== libFuzzer build (clang, ASan+UBSan)"
  if CC=clang CXX=clang++ build_tree_targets "$ROOT/build-fuzz" "fuzz_sql_parse fuzz_rds_block" \
       -DCMAKE_BUILD_TYPE=Debug -DVDB_SANITIZE=ON -DVDB_FUZZ=ON; then
    (cd "$ROOT/build-fuzz" && ctest --output-on-failure -R '^fuzz_(sql_parse|rds_block)$' --timeout 300) || status=1
  else
    status=1
  fi
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build_tree "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVDB_SANITIZE=ON
(cd "$ROOT/build-asan" && ctest --output-on-failure -j"$JOBS" --timeout 900) || status=1

if [ "$status" -ne 0 ]; then
  echo "== test suite FAILED"
else
  echo "== test suite passed"
fi
exit "$status"
