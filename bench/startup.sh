#!/usr/bin/env bash
# Start-up cost of the programs. vex-ar runs once per archive step of every
# build, so it must cost no more than one extra exec.
#
#   bench/startup.sh
#
# Builds and installs vex-ar (stripped) into two staging toolchains under
# BENCH_DIR (default /tmp/vex-startup): in one the target's ar is a trivial
# tool that exits at once, in the other it is the host's ar, listing a tiny
# archive ("ar t"). In one run of an alternating harness it compares, for
# each tool:
#   vex-ar   the installed program
#   wrapper  the reference: a minimal static musl program that runs the tool
#            as a child (vfork, execv, waitpid) and ends with its status
#   floor    a minimal dynamically linked C program that only execs the tool
#   direct   the tool itself, with the same arguments
#   shell    a POSIX shell wrapper doing the same lookup with $(dirname "$0")
# Then it counts, for the vex-ar process alone with the trivial tool, the
# instructions (callgrind), the system calls (strace) and the peak resident
# size (wait4), and the size of each stripped program.
#
# Goals: vex-ar / wrapper <= 1.20 and vex-ar / floor <= 1.00 with the trivial
# tool, vex-ar / floor <= 1.10 with ar t; shell / vex-ar >= 2.5 with the
# trivial tool; at most 60,000 instructions, 45 system calls, 768 KiB and
# 100 KiB per stripped program. ROUNDS (default 2000) sets the rounds per
# command; BENCH_CMAKE_ARGS adds configure options (-DVEX_MUSL=OFF measures
# the programs linked with glibc). The exit status is 1 when a deterministic
# budget is missed. The wrapper needs musl (scripts/deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh binutils valgrind strace

build=${BUILD_DIR:-build-startup}
work=${BENCH_DIR:-/tmp/vex-startup}
rounds=${ROUNDS:-2000}
warmup=$((rounds / 20 + 10))
src=$root/bench/startup

echo "== building vex-ar into $build"
# shellcheck disable=SC2086 # BENCH_CMAKE_ARGS is a list of options
cmake -S . -B "$build" -DVEX_TESTS=OFF -DVEX_SANITIZE=OFF -DVEX_INSTALL_LIBRARIES=OFF \
  ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j2 --target vex-ar vex-nm vex-ranlib >/dev/null
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
target=$(setting CONFIG_TARGET)
version=$(setting CONFIG_VERSION)
for pair in "CONFIG_BINDIR /usr/local/bin/" "CONFIG_LIBDIR /usr/local/lib/vex/" \
  "CONFIG_LIBEXECDIR /usr/local/libexec/vex/"; do
  set -- $pair
  if [ "$(setting "$1")" != "$2" ]; then
    echo "the benchmark's layout expects $1=$2 in $build" >&2
    exit 2
  fi
done

# The work folder is emptied first, so only one this script made (or an
# empty or missing one) is accepted.
if [ -d "$work" ] && [ ! -e "$work/.vex-startup-bench" ] && [ -n "$(ls -A "$work")" ]; then
  echo "$work holds files this script did not put there; set BENCH_DIR elsewhere" >&2
  exit 2
fi
rm -rf "$work"
mkdir -p "$work"
touch "$work/.vex-startup-bench"
cc -O2 -o "$work/harness" "$src/harness.c"
cc -O2 -static -nostdlib -DVEX_BARE_EXIT -o "$work/trivial-tool" "$src/../exit_only.c" 2>/dev/null ||
  cc -O2 -static -o "$work/trivial-tool" "$src/../exit_only.c"
printf 'int tiny_symbol(void) { return 1; }\n' >"$work/tiny.c"
cc -c -o "$work/tiny.o" "$work/tiny.c"
ar rcs "$work/tiny.a" "$work/tiny.o"
printf 'int onload(void *tv) { (void)tv; return 0; }\n' >"$work/plugin.c"
cc -shared -fPIC -o "$work/plugin.so" "$work/plugin.c"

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

# A staging toolchain whose ar is $2: bin/vex-ar, bin/shell-ar, and the
# target's directories as the programs search them.
stage() {
  local prefix=$work/$1 tool=$2
  cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  mkdir -p "$prefix/lib/vex/$target/$version" "$prefix/$target/bin" \
    "$prefix/libexec/vex/$target/$version"
  ln -s "$tool" "$prefix/$target/bin/ar"
  cp "$work/plugin.so" "$prefix/libexec/vex/$target/$version/libkestrel.so"
  sed -e "s|@TARGET@|$target|g" -e "s|@VERSION@|$version|g" "$src/sh-wrapper.in" \
    >"$prefix/bin/shell-ar"
  chmod +x "$prefix/bin/shell-ar"
  # The floor execs the tool by the path vex-ar finds, with the same vector.
  local found=$prefix/bin/../lib/vex/$target/$version/../../../../$target/bin/ar
  local plugin=$prefix/bin/../libexec/vex/$target/$version/libkestrel.so
  cc -O2 -DTOOL="\"$found\"" -DPLUGIN="\"$plugin\"" -o "$prefix/bin/floor-ar" "$src/floor.c"
  musl_cc -O2 -DTOOL="\"$found\"" -DPLUGIN="\"$plugin\"" -o "$prefix/bin/wrapper-ar" "$src/wrapper.c"
}
stage trivial "$work/trivial-tool"
stage host "$(command -v ar)"

# Every command is given "t tiny.a", so the tool always receives
# --plugin PLUGIN -t tiny.a.
compare() {
  local prefix=$work/$1 tool=$2
  local plugin=$prefix/libexec/vex/$target/$version/libkestrel.so
  "$work/harness" "$rounds" "$warmup" \
    vex-ar "$prefix/bin/vex-ar" t "$work/tiny.a" -- \
    wrapper "$prefix/bin/wrapper-ar" t "$work/tiny.a" -- \
    floor "$prefix/bin/floor-ar" t "$work/tiny.a" -- \
    direct "$tool" --plugin "$plugin" -t "$work/tiny.a" -- \
    shell "$prefix/bin/shell-ar" t "$work/tiny.a"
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
  echo "-- $label: median / mean / min microseconds per run, peak KiB"
  awk '{ printf "   %-7s %8.1f %8.1f %8.1f %6d\n", $1, $2, $3, $4, $5 }' "$file"
  local vex floor shell wrapper
  vex=$(awk '$1 == "vex-ar" { print $2 }' "$file")
  wrapper=$(awk '$1 == "wrapper" { print $2 }' "$file")
  floor=$(awk '$1 == "floor" { print $2 }' "$file")
  shell=$(awk '$1 == "shell" { print $2 }' "$file")
  local r0 r1 r2
  r0=$(awk -v a="$vex" -v b="$wrapper" 'BEGIN { printf "%.3f", a / b }')
  r1=$(awk -v a="$vex" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')
  r2=$(awk -v a="$shell" -v b="$vex" 'BEGIN { printf "%.2f", a / b }')
  if [ -n "$wrapper_goal" ]; then
    echo "   vex-ar / wrapper = $r0 (goal <= $wrapper_goal): $(verdict x "$r0" "<=" "$wrapper_goal")"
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
report "$work/trivial.times" "trivial tool" 1.00 2.5 1.20
report "$work/host.times" "host ar t" 1.10 "" ""

echo
echo "== the vex-ar process alone, trivial tool"
vex=$work/trivial/bin/vex-ar
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$vex" t "$work/tiny.a" >/dev/null 2>"$work/callgrind.log"
instructions=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/callgrind.out")
strace -c -o "$work/strace.txt" "$vex" t "$work/tiny.a" >/dev/null
syscalls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
# Peak resident size from wait4, under a launcher small enough not to hide
# it (see peak_rss.c); elsewhere than on x86-64 Linux the harness's figure,
# which cannot drop below the harness's own size, stands in.
if cc -O2 -static -nostdlib -ffreestanding -fno-stack-protector -o "$work/peak-rss" \
  "$src/peak_rss.c" 2>/dev/null; then
  rss=$("$work/peak-rss" "$vex" t "$work/tiny.a" 3>&1 >/dev/null)
  tool_rss=$("$work/peak-rss" "$work/trivial-tool" 3>&1 >/dev/null)
else
  rss=$(awk '$1 == "vex-ar" { print $5 }' "$work/trivial.times")
  tool_rss=$(awk '$1 == "direct" { print $5 }' "$work/trivial.times")
fi
v1=$(verdict x "$instructions" "<=" 60000)
v2=$(verdict x "$syscalls" "<=" 45)
v3=$(verdict x "$rss" "<=" 768)
echo "   instructions  $instructions (budget 60000): $v1"
echo "   system calls  $syscalls (budget 45): $v2"
echo "   peak resident $rss KiB (budget 768; the trivial tool alone: $tool_rss KiB): $v3"
v4=met
for p in vex-ar vex-nm vex-ranlib; do
  size=$(stat -c %s "$work/trivial/bin/$p")
  v=$(verdict x "$size" "<=" 102400)
  [ "$v" = met ] || v4=$v
  echo "   stripped $p $size bytes (budget 102400): $v"
done
for v in "$v1" "$v2" "$v3" "$v4"; do
  [ "$v" = met ] || missed=1
done
echo
echo "details in $work (callgrind.out, strace.txt, *.times)"
exit "$missed"
