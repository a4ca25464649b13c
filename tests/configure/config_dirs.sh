#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configuring with a CONFIG_* directory that lacks its trailing "/": the "/"
# is added, configuring says so, and the programs are built with the mended
# directory; an empty directory is refused with the reason.
#   config_dirs.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1 cc=$2 cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vex-config-dirs.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=$work/build
failures=0

# check WHAT COMMAND...: runs COMMAND; a failure is counted with WHAT.
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# configure OPTION...: configures $build, its standard error in $work/err.
configure() {
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DVEX_TESTS=OFF "$@" >/dev/null 2>"$work/err"
}

not() { ! "$@"; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# said TEXT: whether configuring's messages hold TEXT (CMake wraps them).
said() { tr -s ' \n' ' ' <"$work/err" | grep -q -F "$1"; }

check "configuring with directories without '/'" \
  configure -DCONFIG_BINDIR=/opt/x/bin -DCONFIG_LIBDIR=/opt/x/lib/vex/ \
  -DCONFIG_LIBEXECDIR=/opt/x/libexec/vex
# Each row: the setting, its value in the cache, whether configuring names it.
while read -r name value named; do
  check "$name is $value" [ "$(cached "$name")" = "$value" ]
  if [ "$named" = yes ]; then
    check "configuring names $name" \
      said "$name names a directory, so it must end in \"/\": taken as \"$value\""
  else
    check "configuring leaves $name alone" not said "$name"
  fi
done <<'ROWS'
CONFIG_BINDIR /opt/x/bin/ yes
CONFIG_LIBDIR /opt/x/lib/vex/ no
CONFIG_LIBEXECDIR /opt/x/libexec/vex/ yes
ROWS
check "the programs get the mended directory" \
  grep -q -F 'CONFIG_LIBEXECDIR=\"/opt/x/libexec/vex/\"' \
  "$build/driver/CMakeFiles/vex-ar_objects.dir/flags.make"

check "configuring again" configure
check "nothing to say the second time" not said "names a directory"

check "an empty directory is refused" not configure -DCONFIG_LIBDIR=
check "the refusal says why" said "CONFIG_LIBDIR is empty; give the directory, ending in \"/\""

[ $failures -eq 0 ] || { cat "$work/err" >&2; exit 1; }
