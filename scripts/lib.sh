# SPDX-License-Identifier: MIT
# Sourced, not run: the chores the scripts share, each a small function, so
# that a script reads as its purpose.
#
#   setting NAME                    a cache setting of the build folder $build
#   c_compiler                      the C compiler $build was configured with
#   configure [OPTION...]           configure $build without the tests
#   build_programs [OPTION...]      configure $build, build the three programs
#   at_exit COMMAND                 run COMMAND when the script exits
#   scratch_folder NAME [KEEP]      the scratch folder $work, removed at exit
#   start_wine PREFIX               Wine's prefix and one server for the script
#   claim_folder DIR MARK HINT      empty a folder this script made before
#   build_plugin FILE               the plug-in that does nothing
#   build_claiming_plugin FILE      the plug-in that claims toy objects
#   elf_machine FILE                the machine an executable or object is for
#   lay_out_toolchain BIN_DIR       the toolchain's folders around the programs
#   stage_toolchain PREFIX [OPTION...]  the programs installed and laid out
#
# The helpers that read a build folder read $build. Sourcing this file turns
# on the shell's strict mode and moves to the top of the source tree, where
# the helpers run.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# setting NAME: the value of the cache variable NAME in $build.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# c_compiler: the C compiler $build was configured with (a cross build's
# comes from its toolchain file, not from the cache).
c_compiler() {
  sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake |
    head -n 1
}

# configure [OPTION...]: configures $build without the tests, with the given
# cmake options, quietly.
configure() { cmake -S . -B "$build" -DVEX_TESTS=OFF "$@" >/dev/null; }

# build_programs [OPTION...]: configures $build as above and builds vex-ar,
# vex-nm and vex-ranlib, quietly.
build_programs() {
  configure "$@"
  cmake --build "$build" -j2 --target vex-ar vex-nm vex-ranlib >/dev/null
}

# at_exit COMMAND: runs COMMAND (shell text) when the script exits, however
# it exits; commands added later run first, so that what was set up last is
# taken down first.
exit_commands=()
at_exit() {
  exit_commands=("$1" "${exit_commands[@]}")
  trap 'for c in "${exit_commands[@]}"; do eval "$c" || true; done' EXIT
}

# scratch_folder NAME [KEEP]: sets work to the scratch folder. KEEP, when
# given and not empty, is used (made when missing) and left in place;
# otherwise a new folder vex-NAME.XXXXXX under $TMPDIR (default /tmp) is made
# and removed when the script exits.
scratch_folder() {
  if [ -n "${2:-}" ]; then
    work=$2
    mkdir -p "$work"
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/vex-$1.XXXXXX")
    at_exit 'rm -rf "$work"'
  fi
}

# start_wine PREFIX: runs Windows programs under Wine with its prefix in the
# folder PREFIX (made on the first use), quietly, without Mono, Gecko or a
# display, and starts one wineserver that stays until the script exits, so
# that each program does not pay for starting one. A server left running in
# PREFIX (an interrupted run; wineserver -p then says so with status 2) is
# used as it is, and left running. Wine writes a Windows file name to the
# disk in the locale's character set: the tests' names hold characters
# beyond ASCII, which a bare system's default locale (POSIX) cannot hold, so
# there Wine runs under C.UTF-8, which the C library has built in.
start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  local status=0
  wineserver -p 2>/dev/null || status=$?
  case $status in
  0) at_exit 'wineserver -k' ;;
  2) ;;
  *) return "$status" ;;
  esac
  wineboot -i >/dev/null 2>&1
}

# claim_folder DIR MARK HINT: empties DIR and marks it with the file MARK, so
# that a later run may empty it again. A DIR that holds files but no MARK was
# not made by this script: it is left alone, and the function says so,
# followed by HINT, and fails.
claim_folder() {
  local dir=$1 mark=$2 hint=$3
  if [ -d "$dir" ] && [ ! -e "$dir/$mark" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "$dir holds files this script did not put there; $hint" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  touch "$dir/$mark"
}

# build_plugin FILE: compiles the plug-in the staged toolchains use, a shared
# object whose only entry reports success and does nothing else. The host's
# tools load a plug-in only when they meet a file they cannot read
# themselves, but then it must load and start cleanly.
build_plugin() {
  cc -shared -fPIC -x c -o "$1" - <<'EOF'
/* A plug-in that accepts being loaded and takes part in nothing. */
int onload(void *transfer_vector) {
  (void)transfer_vector;
  return 0;
}
EOF
}

# build_claiming_plugin FILE: compiles the plug-in that claims toy objects
# and hands the host's tools their symbols (tests/helpers/claiming_plugin.c,
# which describes the objects) into FILE. It needs the header of the tools'
# plug-in interface, which Debian's binutils-dev installs.
build_claiming_plugin() {
  cc -shared -fPIC -DHAVE_STDINT_H -o "$1" tests/helpers/claiming_plugin.c
}

# elf_machine FILE: the machine the ELF file FILE is built for, as readelf
# names it ("Advanced Micro Devices X86-64", "AArch64").
elf_machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }

# after_common A B: the part of directory A after the leading directories it
# shares with directory B.
after_common() {
  local a=$1 b=$2
  while [ "$a" != "${a#*/}" ] && [ "$b" != "${b#*/}" ] && [ "${a%%/*}" = "${b%%/*}" ]; do
    a=${a#*/}
    b=${b#*/}
  done
  printf '%s\n' "$a"
}

# from_bindir DIR: the configured directory DIR relative to the configured
# bin directory, spelt as the programs spell it ("../lib/vex/" for the
# defaults): a "../" for each directory of CONFIG_BINDIR beyond the shared
# ones, then the rest of DIR.
from_bindir() {
  local bindir up=
  bindir=$(setting CONFIG_BINDIR)
  local climb
  climb=$(after_common "$bindir" "$1")
  while [ -n "$climb" ]; do
    up=$up../
    climb=${climb#*/}
  done
  printf '%s%s\n' "$up" "$(after_common "$1" "$bindir")"
}

# lay_out_toolchain BIN_DIR: makes the toolchain's folders around programs in
# BIN_DIR (which ends in "/") where the programs look for them, and sets
# their paths as the programs spell them:
#   tc_bin      BIN_DIR
#   tc_lib      the library's version folder; empty, but it must exist, since
#               the programs reach the target's tools through it
#   tc_tools    the target's own bin folder, for the tools
#   tc_plugins  the plug-in's folder
#   tc_plugin   the plug-in's path: the configured file name in tc_plugins
# and target and version, the configured ones. The tools and the plug-in are
# the caller's to put in place.
lay_out_toolchain() {
  target=$(setting CONFIG_TARGET)
  version=$(setting CONFIG_VERSION)
  tc_bin=$1
  tc_lib=$tc_bin$(from_bindir "$(setting CONFIG_LIBDIR)")$target/$version/
  tc_tools=$tc_lib../../../../$target/bin/
  tc_plugins=$tc_bin$(from_bindir "$(setting CONFIG_LIBEXECDIR)")$target/$version/
  tc_plugin=$tc_plugins$(setting CONFIG_PLUGIN)
  mkdir -p "$tc_bin" "$tc_lib" "$tc_tools" "$tc_plugins"
}

# stage_toolchain PREFIX [OPTION...]: installs $build into PREFIX (cmake
# --install with the given options) and lays PREFIX out as the toolchain of
# the configured directories, PREFIX standing for the deepest directory they
# all lie in (the target's bin folder included): the programs move from where
# cmake installs them (PREFIX/bin) to where CONFIG_BINDIR lies below PREFIX,
# and lay_out_toolchain makes the rest.
stage_toolchain() {
  local prefix=$1
  shift
  cmake --install "$build" --prefix "$prefix" "$@" >/dev/null
  local bindir libdir libexecdir tooldir top dir
  bindir=$(setting CONFIG_BINDIR)
  libdir=$(setting CONFIG_LIBDIR)
  libexecdir=$(setting CONFIG_LIBEXECDIR)
  target=$(setting CONFIG_TARGET)
  version=$(setting CONFIG_VERSION)
  tooldir=$(realpath -m -s "$libdir$target/$version/../../../../$target/bin")/
  top=$bindir
  for dir in "$libdir" "$libexecdir" "$tooldir"; do
    while [ "${dir#"$top"}" = "$dir" ] && [ "$top" != / ]; do
      top=${top%/*/}/
    done
  done
  local installed=$prefix/$(setting CMAKE_INSTALL_BINDIR)/ bin=$prefix/${bindir#"$top"}
  if [ "$bin" != "$installed" ]; then
    mkdir -p "$bin"
    mv "$installed"vex-* "$bin"
  fi
  lay_out_toolchain "$bin"
}
