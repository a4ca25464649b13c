#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of the programs. vex-ar runs once per archive step of every
# build, so it must cost no more than one extra exec.
#
#   bench/startup.sh
#
# Builds and installs vex-ar (stripped) into two staging toolchains under
# BENCH_DIR (default /tmp/vex-startup), laid out as the configured
# directories lie (scripts/lib.sh): in one the target's ar is a trivial
# tool that exits at once, in the other it is the host's ar, listing a tiny
# archive ("ar t"). In one run of an alternating harness it compares, for
# each tool:
#   vex-ar   the installed program
#   wrapper  the reference: a minimal static musl program that runs the tool
#            as a child (vfork, execv, waitpid) and ends with its status
#   glibc-wrapper  the same program linked static against glibc
#   floor    a minimal dynamically linked C program that only execs the tool
#   direct   the tool itself, with the same arguments
#   shell    a POSIX shell wrapper doing the same lookup with $(dirname "$0")
# Then it counts, for the vex-ar process alone with the trivial tool, the
# instructions (callgrind), the system calls (strace) and the resident set
# size as the process exits (bench/startup/rss_at_exit.c: the "Rss" of
# /proc/PID/smaps_rollup, read under ptrace at the exit stop), and the size
# of each stripped program.
#
# Goals, each the median over the rounds of a ratio taken within a round:
# vex-ar / wrapper <= 1.05 and vex-ar / floor <= 1.00 with the trivial
# tool, vex-ar / floor <= 1.10 with ar t; shell / vex-ar >= 2.5 with the
# trivial tool; at most 60,000 instructions, 15 system calls, 128 KiB
# resident at exit and 100 KiB per stripped program. ROUNDS (default 2000)
# sets the rounds per command; BENCH_CMAKE_ARGS adds configure options
# (-DVEX_MUSL=OFF measures the programs linked with glibc). The exit status
# is 1 when a deterministic budget is missed. The wrapper needs musl
# (scripts/deps.sh installs it).
#
# It draws docs/startup.svg from the trivial tool's figures of the run: the
# median time of each command with its first and third quartile.
. "$(dirname "$0")/../scripts/lib.sh"
root=$PWD

bash scripts/deps.sh binutils valgrind strace gnuplot-nox

build=${BUILD_DIR:-build-startup}
work=${BENCH_DIR:-/tmp/vex-startup}
rounds=${ROUNDS:-2000}
warmup=$((rounds / 20 + 10))
src=$root/bench/startup

echo "== building vex-ar into $build"
# shellcheck disable=SC2086 # BENCH_CMAKE_ARGS is a list of options
build_programs -DVEX_SANITIZE=OFF -DVEX_INSTALL_LIBRARIES=OFF ${BENCH_CMAKE_ARGS:-}

# The work folder is emptied first, so only one this script made (or an
# empty or missing one) is accepted.
claim_folder "$work" .vex-startup-bench "set BENCH_DIR elsewhere" || exit 2
cc -O2 -o "$work/harness" "$src/harness.c"
cc -O2 -o "$work/rss-at-exit" "$src/rss_at_exit.c"
cc -O2 -static -nostdlib -DVEX_BARE_EXIT -o "$work/trivial-tool" "$src/../exit_only.c" \
  2>/dev/null ||
  cc -O2 -static -o "$work/trivial-tool" "$src/../exit_only.c"
printf 'int tiny_symbol(void) { return 1; }\n' >"$work/tiny.c"
cc -c -o "$work/tiny.o" "$work/tiny.c"
ar rcs "$work/tiny.a" "$work/tiny.o"
build_plugin "$work/plugin.so"

# The C compiler against musl, static, as cmake/libc.cmake sets it up.
musl_inc=$(setting VEX_MUSL_INCLUDE_DIR)
musl_lib=$(setting VEX_MUSL_LIB_DIR)
musl_cc() {
  cc -nostdinc -isystem "$musl_inc" -isystem "$(cc -print-file-name=include)" -static -nostdlib \
    "$musl_lib/crt1.o" "$musl_lib/crti.o" "$@" "$musl_lib/libc.a" "$(cc -print-libgcc-file-name)" \
    "$musl_lib/crtn.o"
}
if [ ! -f "$musl_lib/libc.a" ]; then
  echo "the reference wrapper needs musl in $musl_lib (run scripts/deps.sh)" >&2
  exit 2
fi

# stage LABEL TOOL: a staging toolchain in $work/LABEL whose ar is TOOL, with
# vex-ar and beside it shell-ar, floor-ar and wrapper-ar. The paths of the
# programs' folder and of the plug-in, as vex-ar finds it, are kept in
# bin_of[LABEL] and plugin_of[LABEL].
declare -A bin_of plugin_of
stage() {
  stage_toolchain "$work/$1" --strip
  ln -s "$2" "${tc_tools}ar"
  cp "$work/plugin.so" "$tc_plugin"
  bin_of[$1]=$tc_bin
  plugin_of[$1]=$tc_plugin
  sed -e "s|@TARGET@|$target|g" -e "s|@TOOLS@|${tc_tools#"$tc_bin"}|g" \
    -e "s|@PLUGINS@|${tc_plugins#"$tc_bin"}|g" -e "s|@PLUGIN@|${tc_plugin#"$tc_plugins"}|g" \
    "$src/sh-wrapper.in" >"${tc_bin}shell-ar"
  chmod +x "${tc_bin}shell-ar"
  # The floor and the wrapper exec the tool by the path vex-ar finds, with
  # the same vector.
  local found=-DTOOL="\"${tc_tools}ar\"" plugin=-DPLUGIN="\"${plugin_of[$1]}\""
  cc -O2 "$found" "$plugin" -o "${tc_bin}floor-ar" "$src/floor.c"
  musl_cc -O2 "$found" "$plugin" -o "${tc_bin}wrapper-ar" "$src/wrapper.c"
  cc -O2 -static "$found" "$plugin" -o "${tc_bin}glibc-wrapper-ar" "$src/wrapper.c"
}
stage trivial "$work/trivial-tool"
stage host "$(command -v ar)"

# Every command is given "t tiny.a", so the tool always receives
# --plugin PLUGIN -t tiny.a.
compare() {
  local bin=${bin_of[$1]} tool=$2
  "$work/harness" "$rounds" "$warmup" \
    vex-ar "${bin}vex-ar" t "$work/tiny.a" -- \
    wrapper "${bin}wrapper-ar" t "$work/tiny.a" -- \
    glibc-wrapper "${bin}glibc-wrapper-ar" t "$work/tiny.a" -- \
    floor "${bin}floor-ar" t "$work/tiny.a" -- \
    direct "$tool" --plugin "${plugin_of[$1]}" -t "$work/tiny.a" -- \
    shell "${bin}shell-ar" t "$work/tiny.a"
}

echo "== timing, $rounds alternating rounds per command"
compare trivial "$work/trivial-tool" >"$work/trivial.times"
compare host "$(command -v ar)" >"$work/host.times"

missed=0
verdict() { # verdict LABEL VALUE OP LIMIT
  if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
    echo "met"
  else
    echo "MISSED"
  fi
}

report() {
  local file=$1 label=$2 floor_goal=$3 shell_goal=$4 wrapper_goal=$5
  echo
  echo "-- $label: median / mean / min microseconds per run, peak KiB, quartiles"
  awk '$1 != "paired" {
    printf "   %-13s %8.1f %8.1f %8.1f %6d %8.1f %8.1f\n", $1, $2, $3, $4, $5, $6, $7
  }' "$file"
  paired() { awk -v n="vex-ar/$1" '$1 == "paired" && $2 == n { print $3 }' "$file"; }
  local r0 r1 r2
  r0=$(printf '%.3f' "$(paired wrapper)")
  r1=$(printf '%.3f' "$(paired floor)")
  r2=$(awk -v r="$(paired shell)" 'BEGIN { printf "%.2f", 1 / r }')
  echo "   vex-ar / glibc-wrapper = $(printf '%.3f' "$(paired glibc-wrapper)")," \
    "vex-ar / direct = $(printf '%.3f' "$(paired direct)")"
  if [ -n "$wrapper_goal" ]; then
    echo "   vex-ar / wrapper = $r0 (goal <= $wrapper_goal):" \
      "$(verdict x "$r0" "<=" "$wrapper_goal")"
  else
    echo "   vex-ar / wrapper = $r0 (the tool's own time dominates; no goal)"
  fi
  echo "   vex-ar / floor = $r1 (goal <= $floor_goal): $(verdict x "$r1" "<=" "$floor_goal")"
  if [ -n "$shell_goal" ]; then
    echo "   shell / vex-ar = $r2 (goal >= $shell_goal): $(verdict x "$r2" ">=" "$shell_goal")"
  else
    echo "   shell / vex-ar = $r2 (the tool's own time dominates; no goal)"
  fi
}
# The shell goal measures the wrappers' own cost, so it applies where the
# tool costs next to nothing.
report "$work/trivial.times" "trivial tool" 1.00 2.5 1.05
report "$work/host.times" "host ar t" 1.10 "" ""

echo
echo "== the vex-ar process alone, trivial tool"
vex=${bin_of[trivial]}vex-ar
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$vex" t "$work/tiny.a" >/dev/null 2>"$work/callgrind.log"
instructions=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/callgrind.out")
strace -c -o "$work/strace.txt" "$vex" t "$work/tiny.a" >/dev/null
syscalls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
# The resident set as the process exits, read from its page tables (see
# rss_at_exit.c): what the run has touched in all.
rss=$("$work/rss-at-exit" "$vex" t "$work/tiny.a" 3>&1 >/dev/null)
tool_rss=$("$work/rss-at-exit" "$work/trivial-tool" 3>&1 >/dev/null)
v1=$(verdict x "$instructions" "<=" 60000)
v2=$(verdict x "$syscalls" "<=" 15)
v3=$(verdict x "$rss" "<=" 128)
echo "   instructions  $instructions (budget 60000): $v1"
echo "   system calls  $syscalls (budget 15): $v2"
echo "   resident at exit $rss KiB (budget 128; the trivial tool alone: $tool_rss KiB): $v3"
v4=met
for p in vex-ar vex-nm vex-ranlib; do
  size=$(stat -c %s "${bin_of[trivial]}$p")
  v=$(verdict x "$size" "<=" 102400)
  [ "$v" = met ] || v4=$v
  echo "   stripped $p $size bytes (budget 102400): $v"
done
for v in "$v1" "$v2" "$v3" "$v4"; do
  [ "$v" = met ] || missed=1
done

# The plot: one bar per command with the trivial tool, its median, and the
# first and third quartile as the error bar.
plot=docs/startup.svg
awk '$1 != "paired"' "$work/trivial.times" | sort -k2,2n |
  awk 'BEGIN {
    shown["direct"] = "the tool directly"; shown["wrapper"] = "musl wrapper"
    shown["glibc-wrapper"] = "glibc wrapper"; shown["floor"] = "dynamic floor"
    shown["shell"] = "shell wrapper"; shown["vex-ar"] = "vex-ar"
  }
  { printf "\"%s\" %s %s %s\n", shown[$1], $2, $6, $7 }' >"$work/trivial.plot"
gnuplot <<GNUPLOT
set terminal svg size 760,440 dynamic enhanced font "sans,12" background "white"
set output "$plot"
set title "Start-up: a tool that only exits, run by each command ($rounds rounds)"
set ylabel "time per run (µs): median, bar from first to third quartile"
set style fill solid 0.5 border -1
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set xtics noenhanced
unset key
colour(name) = name eq "vex-ar" ? 0xcc6677 : 0x4477aa
plot "$work/trivial.plot" using 0:2:3:4:(0.6):(colour(stringcolumn(1))):xtic(1) \
  with boxerrorbars lc rgb variable
GNUPLOT
echo
echo "plot: $plot"
echo "details in $work (callgrind.out, strace.txt, *.times)"
exit "$missed"
