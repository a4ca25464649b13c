#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the test suites: every one, or those named after "--".
#   scripts/test.sh [cmake options...] [-- SUITE...]
# A suite is a test label: an executable's name (support_test, driver_test,
# ...) or a check's (child_symbols, without_cxx_runtime). What is printed is
# a line per suite and the skipped tests with their reasons; the build's and
# ctest's whole output is kept in BUILD/test.log, and shown on failure.
# BUILD_DIR names the build folder (default: build).
. "$(dirname "$0")/lib.sh"

options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  options+=("$1")
  shift
done
[ $# -eq 0 ] || shift

# The host archive tools the programs' tests run, and the header of their
# plug-in interface, for the plug-in the installed programs' test hands them.
bash scripts/deps.sh binutils binutils-dev
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "${options[@]}" >/dev/null
echo "== tests in $build"
status=0
run_suites "$@" || status=1

# Each suite's label runs that suite's executable and no other, as the README
# says ("ctest -L '^NAME$'"). A label that names no executable (child_symbols,
# a check run by sh) groups tests of another kind and is not a suite's.
for label in $(ctest --test-dir "$build" --print-labels | sed -n 's/^  //p'); do
  commands=$(ctest --test-dir "$build" -N -V -L "^$label\$" </dev/null |
    sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | sort -u)
  printf '%s\n' "$commands" | grep -q "/$label\$" || continue
  others=$(printf '%s\n' "$commands" | grep -v "/$label\$" || true)
  if [ -n "$others" ]; then
    echo "ctest -L '^$label\$' runs tests of other executables too: $others" >&2
    status=1
  fi
done
exit $status
