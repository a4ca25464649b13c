#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the programs are for: the host's archive tools see the symbols of
# objects that only the plug-in can read. The programs are installed into a
# staged toolchain whose tools are the host's ar, nm and ranlib and whose
# plug-in claims toy objects (tests/helpers/claiming_plugin.c: the line
# "vex toy object", then one line per symbol, its kind and its name).
# vex-nm lists a toy object's symbols, which plain nm cannot read; vex-ar
# and vex-ranlib leave them in the archive's index, which plain nm then
# shows; without the plug-in each program gives its own message.
#   tests/install/claimed_symbols.sh BUILD_DIR PLUGIN
# Exit status 77 (skipped) where PLUGIN is empty (the host has no header for
# the tools' plug-ins, so none was built), where the host's tools are
# missing or take no plug-in, or where PLUGIN is built for another machine
# (a cross build).
set -euo pipefail
build=$(cd "$1" && pwd)
fixture=$2
skip() {
  echo "skipped: $*"
  exit 77
}
[ -n "$fixture" ] ||
  skip "no claiming plug-in was built: the host has no plugin-api.h (Debian: binutils-dev)"
for tool in ar nm ranlib; do
  command -v $tool >/dev/null || skip "the host has no $tool"
done
nm --help 2>&1 | grep -q -- --plugin || skip "the host's nm takes no --plugin"

. "$(dirname "$0")/../../scripts/lib.sh"
# A cross build's plug-in is built for its target; the host's tools load
# only one built for their own machine.
plugin_machine=$(elf_machine "$fixture")
[ "$plugin_machine" = "$(elf_machine "$(command -v nm)")" ] ||
  skip "the plug-in is built for another machine ($plugin_machine) than the host's tools"
scratch_folder claimed
stage_toolchain "$work/toolchain" --component programs
for tool in ar nm ranlib; do
  ln -s "$(command -v $tool)" "$tc_tools$tool"
done
cp "$fixture" "$tc_plugin"

cd "$work"
printf 'vex toy object\nU puts\nT toy_answer\n' >a.toy
printf 'vex toy object\nT toy_other\n' >b.toy

failures=0
# run COMMAND...: runs COMMAND; its output in $out, its standard error in
# $err, its exit status in $status.
run() {
  status=0
  "$@" >out 2>err || status=$?
  out=$(cat out)
  err=$(cat err)
  ran="$*"
}
# expect WHAT CONDITION...: counts a failure, showing the last run, when the
# test command CONDITION fails.
expect() {
  local what=$1
  shift
  "$@" && return 0
  failures=$((failures + 1))
  printf 'FAILED: %s\n  $ %s\n  exit status %s\n  standard output:\n%s\n  standard error:\n%s\n' \
    "$what" "$ran" "$status" "$out" "$err"
}
# has PATTERN, lacks PATTERN: whether a line of the last run's output
# matches the extended regular expression PATTERN whole.
has() { grep -qxE "$1" out; }
lacks() { ! has "$1"; }
# index_holds ARCHIVE: whether plain nm (no plug-in) finds both toy
# objects' definitions in the index of ARCHIVE.
index_holds() {
  run nm -s "$1"
  has 'toy_answer in a\.toy' && has 'toy_other in b\.toy'
}

run nm a.toy
expect "plain nm cannot read a toy object, or this test shows nothing" [ "$status" -ne 0 ]

run "${tc_bin}vex-nm" a.toy
expect "vex-nm lists the toy object's symbols" [ "$status" -eq 0 ]
expect "vex-nm lists the toy object's symbols" has ' +U puts'
expect "vex-nm lists the toy object's symbols" has '[0-9a-f]+ T toy_answer'
expect "vex-nm says nothing on standard error" [ -z "$err" ]

run "${tc_bin}vex-ar" rcs lib.a a.toy b.toy
expect "vex-ar rcs succeeds" [ "$status" -eq 0 ]
expect "vex-ar says nothing on standard error" [ -z "$err" ]
expect "the index vex-ar wrote holds the toy objects' definitions" index_holds lib.a

run ar rcS unindexed.a a.toy b.toy
expect "plain ar rcS writes an archive without an index" [ "$status" -eq 0 ]
run nm -s unindexed.a
expect "plain ar rcS writes an archive without an index" lacks 'Archive index:'
run "${tc_bin}vex-ranlib" unindexed.a
expect "vex-ranlib succeeds" [ "$status" -eq 0 ]
expect "vex-ranlib says nothing on standard error" [ -z "$err" ]
expect "the index vex-ranlib wrote holds the toy objects' definitions" index_holds unindexed.a

rm "$tc_plugin"
plugin=$(setting CONFIG_PLUGIN)
for args in "vex-ar rcs lib.a a.toy" "vex-nm a.toy" "vex-ranlib lib.a"; do
  read -r program rest <<<"$args"
  # shellcheck disable=SC2086 # the arguments are plain words
  run "$tc_bin$program" $rest
  expect "$program without the plug-in fails" [ "$status" -eq 1 ]
  expect "$program without the plug-in says so" \
    [ "$err" = "$tc_bin$program: Cannot find plugin '$plugin'" ]
done

[ $failures -eq 0 ] || exit 1
echo "the host's tools, run by the installed programs, saw the toy objects' symbols"
