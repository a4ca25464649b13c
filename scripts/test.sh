#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test.
#   scripts/test.sh [cmake options...]
# BUILD_DIR names the build folder (default: build).
. "$(dirname "$0")/lib.sh"

# The host archive tools the programs' tests run, and the header of their
# plug-in interface, for the plug-in the installed programs' test hands them.
bash scripts/deps.sh binutils binutils-dev
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 </dev/null

# Each suite's label runs that suite's executable and no other, as the README
# says ("ctest -L '^NAME$'"). A label that names no executable (child_symbols,
# a check run by sh) groups tests of another kind and is not a suite's.
status=0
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
