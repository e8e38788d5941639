#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite twice:
# a Release tree and a tree with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "== Release build"
build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" --timeout 600) || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build_tree "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVDB_SANITIZE=ON
(cd "$ROOT/build-asan" && ctest --output-on-failure -j"$JOBS" --timeout 900) || status=1

if [ "$status" -ne 0 ]; then
  echo "== test suite FAILED"
else
  echo "== test suite passed"
fi
exit "$status"
