#!/usr/bin/env bash
# Shared set-up of the demo and the test suite: installs the Debian packages
# the build needs when they are missing, then builds the Release tree.
# Sourced by demo.sh and test.sh; ROOT is the checkout.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# sqlite3: the tests read the driver's database with the plain shell; python3:
# tools/kssgen writes the character-set files of a root.
PACKAGES=(cmake g++ make googletest libgtest-dev bison libsqlite3-dev sqlite3 python3 clang libclang-rt-dev libpq-dev
          postgresql)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The test cases that act as a second operating-system user (files of
# another user, and the PostgreSQL server, which refuses to run as root)
# need the user "dptuser"; it has no home directory and no password.
if ! getent passwd dptuser >/dev/null 2>&1; then
  echo "== creating the test user dptuser"
  if [ "$(id -u)" -eq 0 ]; then
    useradd -M dptuser
  else
    sudo useradd -M dptuser
  fi
fi

JOBS="${JOBS:-2}"

# build_tree_targets DIR "TARGET..." [cmake options...]
build_tree_targets() {
  local dir="$1" targets="$2"; shift 2
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"$JOBS" --target $targets
}

# build_tree DIR [cmake options...]
build_tree() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}
