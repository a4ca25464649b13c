#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of the programs on Windows, measured under Wine, and the size
# of the stripped programs.
#
#   bench/windows-startup.sh
#
# Cross-builds vex-ar.exe with mingw-w64 (scripts/lib.sh's staged toolchain,
# under BENCH_DIR, default /tmp/vex-windows-startup), with a trivial ar.exe
# that exits at once, and compares in paired, alternating rounds
# (bench/windows/harness.c, which runs inside Wine and starts each command
# with CreateProcessW):
#   vex-ar   the installed, stripped vex-ar.exe
#   wrapper  the reference: a minimal static C wrapper that runs the tool by
#            the same path with the same arguments (CreateProcessW, wait,
#            exit; bench/windows/wrapper.c)
# Wine's own cost of starting a process dominates both, so the goal is only
# a guard against waste: vex-ar / wrapper <= 1.15, as the median of the
# rounds' ratios. Under Wine one process start takes either about 9 ms or
# about 45 ms, at random, which makes single rounds noisy; the ratios of the
# lower quartiles and of the minima, printed beside it, show the cost with
# that noise left out. Each stripped program is at most 150 KiB. ROUNDS
# (default 300) sets the rounds; BENCH_CMAKE_ARGS adds configure options.
# The exit status is 1 when a goal is missed.
. "$(dirname "$0")/../scripts/lib.sh"

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64
build=${BUILD_DIR:-build-windows-startup}
work=${BENCH_DIR:-/tmp/vex-windows-startup}
rounds=${ROUNDS:-300}
warmup=$((rounds / 20 + 5))
src=$PWD/bench/windows

echo "== building vex-ar.exe into $build"
# shellcheck disable=SC2086 # BENCH_CMAKE_ARGS is a list of options
build_programs -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVEX_INSTALL_LIBRARIES=OFF ${BENCH_CMAKE_ARGS:-}
# The C compiler and strip of the cross build.
cc=$(c_compiler)
strip=$(setting CMAKE_STRIP)

# The work folder is emptied first, so only one this script made (or an
# empty or missing one) is accepted.
claim_folder "$work" .vex-windows-startup-bench "set BENCH_DIR elsewhere" || exit 2
stage_toolchain "$work/toolchain" --component programs
$cc -O2 -static -o "${tc_tools}ar.exe" bench/exit_only.c
: >"$tc_plugin"
$cc -O2 -static -municode -o "$work/harness.exe" "$src/harness.c"

# The paths as the programs inside Wine spell them: the drive Z: is the
# root of the build machine.
windows_path() { printf 'Z:%s\n' "$1" | tr / '\\'; }
tool=$(windows_path "${tc_tools}ar.exe")
plugin=$(windows_path "$tc_plugin")
$cc -O2 -static -municode "-DTOOL=L\"${tool//\\/\\\\}\"" "-DPLUGIN=L\"${plugin//\\/\\\\}\"" \
  -o "${tc_bin}wrapper-ar.exe" "$src/wrapper.c"
"$strip" "${tc_bin}wrapper-ar.exe"
: >"$work/tiny.a"

start_wine "$PWD/$build/wine-prefix"
echo "== timing, $rounds paired rounds"
# Both commands give the tool "--plugin PLUGIN -t tiny.a".
wine "$work/harness.exe" "$rounds" "$warmup" \
  vex-ar "$(windows_path "${tc_bin}vex-ar.exe")" t "$(windows_path "$work/tiny.a")" -- \
  wrapper "$(windows_path "${tc_bin}wrapper-ar.exe")" -t "$(windows_path "$work/tiny.a")" |
  tr -d '\r' >"$work/times"

verdict() { # verdict VALUE OP LIMIT
  if awk -v v="$1" -v l="$3" "BEGIN { exit !(v $2 l) }"; then echo met; else echo MISSED; fi
}
missed=0
echo "-- median / mean / min / lower quartile, microseconds per run"
awk '$1 != "ratio" { printf "   %-7s %9.1f %9.1f %9.1f %9.1f\n", $1, $2, $3, $4, $5 }' "$work/times"
ratio=$(awk '$1 == "ratio" { print $2 }' "$work/times")
v=$(verdict "$ratio" "<=" 1.15)
[ "$v" = met ] || missed=1
echo "   vex-ar / wrapper = $ratio, median of the rounds' ratios (goal <= 1.15): $v"
awk '$1 == "vex-ar" { v4 = $4; v5 = $5 } $1 == "wrapper" { w4 = $4; w5 = $5 }
  END { printf "   lower quartiles %.3f, minima %.3f (no goal)\n", v5 / w5, v4 / w4 }' "$work/times"

echo "== sizes of the stripped programs"
for p in vex-ar vex-nm vex-ranlib; do
  size=$(stat -c %s "${tc_bin}$p.exe")
  v=$(verdict "$size" "<=" 153600)
  [ "$v" = met ] || missed=1
  echo "   $p.exe $size bytes (goal <= 153600): $v"
done
echo "   wrapper-ar.exe $(stat -c %s "${tc_bin}wrapper-ar.exe") bytes" \
  "(the reference, for comparison)"
echo
echo "details in $work"
exit "$missed"
