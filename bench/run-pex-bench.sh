#!/usr/bin/env bash
# Cost of starting one child: pex_run_single against raw vfork + execv +
# waitpid, posix_spawn and fork + execv, in a small parent and in one that
# holds 2 GiB of touched memory (bench/pex_bench.cc).
#
#   bench/run-pex-bench.sh [benchmark options...]
#
# Installs Google Benchmark when it is missing, builds into BUILD_DIR
# (default build-bench), runs REPETITIONS (default 10) repetitions of every
# case in random order, and prints the medians and the goals, all from the
# one run:
#   pex_run_single / raw vfork + execv + waitpid      <= 1.10 (both parents)
#   pex_run_single, 2 GiB parent / small parent       <= 1.10
#   fork + execv / pex_run_single, 2 GiB parent       >= 50
# The exit status is 1 when a goal is missed. Needs about 2.5 GiB of free
# memory. The figures are wall-clock times: run it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh libbenchmark-dev

build=${BUILD_DIR:-build-bench}
repetitions=${REPETITIONS:-10}
cmake -S . -B "$build" -DVEX_BENCH=ON -DVEX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target vex_pex_bench >/dev/null

out="$build/pex-bench.json"
"$build/bench/vex_pex_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'EOF'
import json, sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]
median = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        median[r["run_name"].removesuffix("/real_time")] = r["real_time"]

def t(parent, way):
    return median[f"parent_{parent}/{way}"]

print()
print(f"{'median, microseconds per child':34} {'small parent':>14} {'2 GiB parent':>14}")
for way in ("pex_run_single", "vfork_execv_waitpid", "posix_spawn", "fork_execv"):
    print(f"{way:34} {t('small', way):14.1f} {t('2GiB', way):14.1f}")
print()

goals = [
    ("pex_run_single / vfork+execv+waitpid, small parent",
     t("small", "pex_run_single") / t("small", "vfork_execv_waitpid"), "<=", 1.10),
    ("pex_run_single / vfork+execv+waitpid, 2 GiB parent",
     t("2GiB", "pex_run_single") / t("2GiB", "vfork_execv_waitpid"), "<=", 1.10),
    ("pex_run_single, 2 GiB parent / small parent",
     t("2GiB", "pex_run_single") / t("small", "pex_run_single"), "<=", 1.10),
    ("fork+execv / pex_run_single, 2 GiB parent",
     t("2GiB", "fork_execv") / t("2GiB", "pex_run_single"), ">=", 50.0),
]
for way in ("posix_spawn", "fork_execv"):
    print(f"{way} / pex_run_single: small {t('small', way) / t('small', 'pex_run_single'):.2f}x,"
          f" 2 GiB {t('2GiB', way) / t('2GiB', 'pex_run_single'):.2f}x")
print()
missed = 0
for name, value, op, limit in goals:
    ok = value <= limit if op == "<=" else value >= limit
    missed += not ok
    print(f"{'met   ' if ok else 'MISSED'} {name}: {value:.3f} (goal {op} {limit})")
sys.exit(1 if missed else 0)
EOF
