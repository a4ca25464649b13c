#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starting one child and waiting for it: pex_run_single against
# posix_spawn, libuv's uv_spawn, GLib's g_spawn_sync, Boost.Process's
# system, raw vfork + execve and fork + execve (bench/peer_bench.cc), in
# parents of several sizes, and the plot of it.
#
#   bench/run-peer-bench.sh [benchmark options...]
#
# Installs what it needs (the peers' development packages, Google Benchmark
# for the bench folder's other target, gnuplot) when missing, builds into
# BUILD_DIR (default build-bench), runs ROUNDS rounds (default 20) in
# parents of SIZES MiB (default 0,256,1024,2048,4096) and draws
# docs/spawn-by-parent-size.svg from the figures of that run. It prints the
# ratios and the goals, all from the one run:
#   pex_run_single / raw vfork + execve               <= 1.05 (small and 2 GiB parent)
#   pex_run_single / posix_spawn                      <= 0.80 (small and 2 GiB parent)
#   pex_run_single / uv_spawn, g_spawn_sync, boost    <= 0.40 small parent, <= 0.01 2 GiB
# The exit status is 1 when a goal is missed. The parent holds at most the
# largest size at a time (4 GiB by default, plus the page tables its forks
# copy). The figures are wall-clock times of this machine: the quieter it
# is, the better. PLOT_ONLY=1 draws the plot again from the last run's data
# file without measuring.
. "$(dirname "$0")/../scripts/lib.sh"

bash scripts/deps.sh libbenchmark-dev libuv1-dev libglib2.0-dev libboost-dev \
  libboost-filesystem-dev pkg-config gnuplot-nox

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DVEX_BENCH=ON -DVEX_SANITIZE=OFF -DVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vex_peer_bench >/dev/null

data=$build/bench/peer-bench.dat
status=0
[ -n "${PLOT_ONLY:-}" ] ||
  "$build/bench/vex_peer_bench" --rounds="${ROUNDS:-20}" --sizes="${SIZES:-0,256,1024,2048,4096}" \
  --data="$data" "$@" || status=$?
[ -s "$data" ] || exit "$status"

# Time per child against the parent's size, one line per way, the bars
# from the first to the third quartile of the rounds; a log scale, since
# the ways that fork grow with the parent and the others do not.
plot=docs/spawn-by-parent-size.svg
gnuplot <<GNUPLOT
set terminal svg size 940,520 dynamic enhanced font "sans,12" background "white"
set output "$plot"
set title "Starting one child that only exits, and waiting for it"
set xlabel "memory the parent holds, every page written (GiB)"
set ylabel "time per child (µs), log scale"
set logscale y
set format y "%.0f"
set grid ytics mytics xtics
set key outside right center box
set xrange [-0.15:4.3]
set xtics ("0" 0, "¼" 0.25, "1" 1, "2" 2, "3" 3, "4" 4)
names = "pex_run_single vfork+execve posix_spawn fork+execve" . \
  " uv_spawn g_spawn_sync boost::process::system"
plot for [i=0:6] "$data" using (\$1/1024):(column(2+3*i)):(column(3+3*i)):(column(4+3*i)) \
  with yerrorlines lw (i == 0 ? 3 : 1.5) pointsize 0.7 title word(names, i+1) noenhanced
GNUPLOT
echo "plot: $plot (data: $data)"
exit "$status"
