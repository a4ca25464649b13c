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
#   logged LOG COMMAND...           COMMAND's output in LOG, shown on failure
#   run_suites [SUITE...]           build and run test suites, print a summary
#   cannot_run REASON               a step that cannot run: skipped, or under
#                                   CI a failure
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

# logged LOG COMMAND...: runs COMMAND with both its output streams in the
# file LOG, made anew. On failure the end of LOG is shown, with its path,
# and COMMAND's status returned.
logged() {
  local log=$1 status=0
  shift
  "$@" </dev/null >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "failed (status $status): $*; the end of its log, $log:" >&2
    tail -n 80 "$log" >&2
  fi
  return $status
}

# run_suites [SUITE...]: builds the named test suites (everything when none
# is named) in the configured build folder $build and runs their tests, two
# at a time, with the ctest options in the array ctest_options, if set. A
# suite is a test label; each label is also a target that builds what its
# tests run. The build's and ctest's output go to $build/test.log; what is
# printed is a line per suite, the skipped tests with their reasons and, on
# failure, the failed tests' output. A named suite without tests fails.
ctest_options=()
run_suites() {
  local log=$build/test.log results=$PWD/$build/test-results.xml labels label status=0
  local select=()
  rm -f "$results"
  if [ $# -gt 0 ]; then
    logged "$log" cmake --build "$build" -j2 --target "$@" || return
    select=(-L "^($(IFS='|' && echo "$*"))\$")
    labels=("$@")
  else
    logged "$log" cmake --build "$build" -j2 || return
    read -r -a labels <<<"$(ctest --test-dir "$build" --print-labels | sed -n 's/^  //p' | xargs)"
  fi
  ctest --test-dir "$build" -j2 --output-on-failure --output-junit "$results" \
    --test-output-size-passed 65536 "${select[@]}" "${ctest_options[@]}" </dev/null \
    >>"$log" 2>&1 || status=$?
  # Which suite each test belongs to: a test without a label is a suite of
  # its own.
  for label in "${labels[@]}"; do
    ctest --test-dir "$build" -N -L "^$label\$" </dev/null |
      sed -n "s/^ *Test *#[0-9]*: \(.*\)/\1\t$label/p"
  done >"$build/test-labels.tsv"
  if [ ! -s "$results" ]; then
    echo "ctest failed (status $status) and wrote no results; the end of its log, $log:" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
  summarize_tests "${*:-}" "$build/test-labels.tsv" "$results" || status=1
  [ $status -eq 0 ] || echo "the full log: $log"
  return $status
}

# summarize_tests SUITES LABELS RESULTS: the summary run_suites prints, from
# ctest's JUnit file RESULTS and the file LABELS of lines "TEST<tab>SUITE";
# SUITES, the suites that were asked for (space-separated), each show a line
# even when they ran no test. Fails when a test failed or did not run, or a
# suite asked for ran none. A skipped test's reason is GoogleTest's message,
# or else the last line the test wrote.
summarize_tests() {
  awk -v wanted="$1" -v labels="$2" '
    BEGIN { while ((getline entry <labels) > 0) { split(entry, f, "\t"); suite[f[1]] = f[2] } }
    function plain(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s); gsub(/\r/, "", s)
      return s
    }
    function attribute(line, key) {
      if (!match(line, " " key "=\"[^\"]*\"")) return ""
      return plain(substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4))
    }
    function short(name) { sub(/  # GetParam\(\) = .*/, "", name); return name }
    function count(group, what) {
      if (!(group in seen)) { seen[group] = 1; order[++groups] = group }
      tally[group, what]++
    }
    function finish(   i, group, reason, in_skip) {
      group = (name in suite) ? suite[name] : short(name)
      if (status == "run") { count(group, "passed"); return }
      if (status == "notrun" && message ~ /^SKIP_/) {
        count(group, "skipped")
        for (i = 1; i <= lines; i++) {
          if (out[i] ~ /^\[  SKIPPED \]/) break
          if (in_skip) reason = reason (reason == "" ? "" : " ") out[i]
          if (out[i] ~ /: Skipped$/) in_skip = 1
        }
        if (!in_skip) {
          for (i = lines; i >= 1 && reason == ""; i--) reason = out[i]
          sub(/^skipped: /, "", reason)
        }
        skipped[++skips] = short(name) ": " (reason == "" ? "(no reason given)" : reason)
        return
      }
      count(group, "failed")
      failures++
      printf "--- %s: %s\n", short(name), status == "fail" ? "failed" : "not run: " message
      for (i = 1; i <= lines; i++) print out[i]
    }
    /^[ \t]*<testcase / {
      name = attribute($0, "name"); status = attribute($0, "status")
      message = ""; lines = 0; in_out = 0; next
    }
    /^[ \t]*<(skipped|failure) / { message = attribute($0, "message"); next }
    /^[ \t]*<system-out>/ { in_out = 1; sub(/^[ \t]*<system-out>/, "") }
    in_out {
      if (index($0, "</system-out>")) {
        in_out = 0
        sub(/<\/system-out>.*/, "")
        if ($0 == "") next
      }
      out[++lines] = plain($0)
      next
    }
    /^[ \t]*<\/testcase>/ { finish() }
    END {
      n = split(wanted, asked, " ")
      for (i = 1; i <= n; i++) if (!(asked[i] in seen)) { order[++groups] = asked[i]; empty++ }
      for (i = 1; i <= groups; i++) {
        g = order[i]; line = ""
        for (w = 1; w <= 3; w++) {
          what = w == 1 ? "passed" : w == 2 ? "skipped" : "failed"
          if (tally[g, what] > 0) line = line (line == "" ? "" : ", ") tally[g, what] " " what
        }
        printf "  %-30s %s\n", g, line == "" ? "no tests" : line
      }
      if (skips > 0) print "skipped, with their reasons:"
      for (i = 1; i <= skips; i++) print "  " skipped[i]
      exit failures > 0 || empty > 0 || groups == 0
    }
  ' "$3"
}

# cannot_run REASON: says that a step cannot run here, for REASON. Under CI
# (CI=true) that fails it, returning 1, so that CI cannot pass without the
# step; elsewhere the step is skipped, and 0 returned.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "cannot run: $1 (under CI a step that cannot run fails)" >&2
    return 1
  fi
  echo "skipped: $1"
}
