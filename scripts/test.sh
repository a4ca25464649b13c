#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test.
#   scripts/test.sh [cmake options...]
# BUILD_DIR names the build folder (default: build).
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh binutils  # the host archive tools the programs' tests run
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 </dev/null
