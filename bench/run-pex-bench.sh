#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cost of starting one child: pex_run_single (with the programs' flags,
# PEX_FINAL | PEX_END_WITH_PARENT, and again with PEX_LOOKUP_PATH) against
# raw vfork + execv + waitpid, posix_spawn and fork + execv, in a small parent
# and in one that holds 2 GiB of touched memory (bench/pex_bench.cc).
#
#   bench/run-pex-bench.sh [--rounds=N] [benchmark options...]
#
# Installs Google Benchmark when it is missing, builds into BUILD_DIR
# (default build-bench) and runs ROUNDS rounds (default 30) of every case.
# It prints each run, the median and least time per child, and the goals,
# all from the one run:
#   pex_run_single / raw vfork + execv + waitpid      <= 1.05 (both parents)
#   pex_run_single / posix_spawn                      <= 0.80 (both parents)
#   pex_run_single, 2 GiB parent / small parent       <= 1.10
#   fork + execv / pex_run_single, 2 GiB parent       >= 50
# The exit status is 1 when a goal is missed. Needs about 2.5 GiB of free
# memory. The figures are wall-clock times: the quieter the machine, the
# better.
. "$(dirname "$0")/../scripts/lib.sh"

bash scripts/deps.sh libbenchmark-dev

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DVEX_BENCH=ON -DVEX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target vex_pex_bench >/dev/null

exec "$build/bench/vex_pex_bench" --rounds="${ROUNDS:-30}" "$@"
