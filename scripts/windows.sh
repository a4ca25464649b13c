#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows with mingw-w64 and runs the tests under
# Wine (installs the cross compiler, Wine and GoogleTest's sources with
# apt-get when they are missing). What is printed is what scripts/test.sh
# prints: a line per suite and the skipped tests with their reasons, the
# whole output in BUILD/test.log.
#   scripts/windows.sh [cmake options...]
# BUILD_DIR names the build folder (default: build-windows). Wine keeps its
# prefix in the build folder (wine-prefix, made on the first run). One
# wineserver, started here and stopped at the end, serves every test, so
# that each test program does not pay for starting one.
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest
build=${BUILD_DIR:-build-windows}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@" >/dev/null

start_wine "$PWD/$build/wine-prefix"
# Now and then Wine fails to start a test program at all (no output, a few
# hundredths of a second); such a test runs once more. A test that fails
# twice fails the step, and the first failure stays in the log.
ctest_options=(--repeat until-pass:2)
echo "== tests in $build, under Wine"
run_suites
