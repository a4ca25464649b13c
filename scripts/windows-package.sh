#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows package: builds for Windows with mingw-w64, makes
# vex-VERSION-Windows.zip with cpack, unpacks it into a folder whose name has
# a space and letters beyond ASCII, lays that out as a toolchain around the
# programs (the target's ar a small program that prints what it was given),
# runs vex-ar.exe there under Wine, and then checks that two builds of the
# committed sources give the same files and the same .zip
# (scripts/reproducible.sh).
#   scripts/windows-package.sh [cmake options...]
# BUILD_DIR names the build folder (default: build-windows-package); the
# .zip is left in it. WORK_DIR names the scratch folder (default: a new one
# under $TMPDIR or /tmp, removed at the end).
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 unzip
build=${BUILD_DIR:-build-windows-package}
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
scratch_folder windows-package "${WORK_DIR:-}"

echo "== building the package in $build"
configure -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@"
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/vex-*.zip
(cd "$build" && cpack >/dev/null)
zip=$(ls "$build"/vex-*-Windows.zip)
echo "$zip: $(unzip -Z1 "$zip" | grep -vc '/$') files"

echo "== unpacked into a folder with a space and letters beyond ASCII, run under Wine"
place="$work/Outils de d$(printf '\303\251')v $(printf '\346\227\245')"
mkdir -p "$place"
unzip -q "$zip" -d "$place"
prefix=$(ls -d "$place"/vex-*)
lay_out_toolchain "$prefix/$(setting CMAKE_INSTALL_BINDIR)/"
cat >"$work/tool.c" <<'TOOL'
/* Prints its arguments, one a line, in UTF-8. */
#include <stdio.h>
#include <windows.h>
int wmain(int argc, wchar_t **argv) {
  for (int i = 0; i < argc; ++i) {
    char text[4096];
    if (WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text, sizeof text, NULL, NULL) == 0)
      return 2;
    printf("%s\n", text);
  }
  return 0;
}
TOOL
"$(c_compiler)" -municode -static -O2 -o "${tc_tools}ar.exe" "$work/tool.c"
: >"$tc_plugin"
start_wine "$PWD/$build/wine-prefix"
status=0
archive="archive $(printf '\303\251').a"
out=$(cd "$work" && wine "${tc_bin}vex-ar.exe" rcs "$archive" x.o 2>"$work/err" | tr -d '\r') ||
  status=$?
lines=()
while IFS= read -r line; do lines+=("$line"); done <<<"$out"
if [ $status -ne 0 ] || [ ${#lines[@]} -ne 6 ] || [ "${lines[1]}" != --plugin ] ||
  [ "${lines[0]%ar.exe}" = "${lines[0]}" ] ||
  [ "${lines[2]%"$(setting CONFIG_PLUGIN)"}" = "${lines[2]}" ] ||
  [ "${lines[3]}|${lines[4]}|${lines[5]}" != "-rcs|$archive|x.o" ]; then
  echo "vex-ar.exe from the unpacked package: exit status $status"
  echo "standard output:"
  printf '%s\n' "$out"
  echo "standard error:"
  cat "$work/err"
  exit 1
fi
echo "vex-ar.exe ran from $prefix; the tool was given:"
printf '  %s\n' "${lines[@]}"

echo "== two builds compared"
bash scripts/reproducible.sh -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@"
