#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hermetic use, as a remote-build sandbox does it: the installed toolchain is
# copied into an empty root at another path, and vex-ar runs there under
# chroot (as root, or as the root of a new user namespace). Nothing outside
# the copied tree exists in that root, so any file the program needed from
# outside would make the run fail.
#   tests/install/hermetic.sh BUILD_DIR
# Exit status 77 (skipped) where chroot is not permitted, where no static C
# library is at hand for the stand-in tool, where the programs are linked
# dynamically (their loader and libraries would then belong in the tree), or
# where they are built for another machine.
set -euo pipefail
build=$(cd "$1" && pwd)
skip() {
  echo "skipped: $*"
  exit 77
}

. "$(dirname "$0")/../../scripts/lib.sh"
scratch_folder hermetic

# The installed toolchain: the programs, and around them the target's tool
# (a static stand-in that prints the vector it was given) and the plug-in,
# an empty file here: the stand-in never opens it.
tree=$work/installed
stage_toolchain "$tree" --component programs
if readelf -l "${tc_bin}vex-ar" | grep -q 'Requesting program interpreter'; then
  skip "the programs are linked dynamically"
fi
bin_rest=${tc_bin#"$tree/"}
: >"$tc_plugin"
cat >"$work/tool.c" <<'TOOL'
#include <stdio.h>
int main(int argc, char **argv) {
  for (int i = 0; i < argc; ++i)
    printf("%s\n", argv[i]);
  return 0;
}
TOOL
cc -static -O2 -o "${tc_tools}ar" "$work/tool.c" 2>/dev/null ||
  skip "no static C library to build the stand-in tool with"
# Programs built for another machine than the stand-in (a cross build) run
# here only through an emulator that the kernel starts for them, from
# outside the empty root.
programs_machine=$(elf_machine "${tc_bin}vex-ar")
[ "$programs_machine" = "$(elf_machine "${tc_tools}ar")" ] ||
  skip "the programs are built for another machine ($programs_machine)"

# The empty root, with the tree copied to another path than it was
# installed at; nothing else is in it.
root=$work/root
place=/opt/sandbox/toolchain
mkdir -p "$root$(dirname "$place")"
cp -a "$tree" "$root$place"

# chroot ROOT COMMAND...: as root, or in a user namespace where permitted.
in_root() {
  if [ "$(id -u)" -eq 0 ]; then
    chroot "$root" "$@"
  else
    unshare --user --map-root-user chroot "$root" "$@"
  fi
}
in_root "$place/${tc_tools#"$tree/"}ar" >/dev/null 2>&1 || skip "chroot is not permitted here"

status=0
out=$(in_root "$place/${bin_rest}vex-ar" rcs lib.a x.o 2>"$work/err") || status=$?
expected="$place/${bin_rest}"
lines=()
while IFS= read -r line; do lines+=("$line"); done <<<"$out"
if [ $status -ne 0 ] || [ ${#lines[@]} -ne 6 ] || [ "${lines[1]}" != --plugin ] ||
  [ "${lines[3]} ${lines[4]} ${lines[5]}" != "-rcs lib.a x.o" ] ||
  [ "${lines[0]#"$expected"}" = "${lines[0]}" ] || [ "${lines[0]%/ar}" = "${lines[0]}" ] ||
  [ "${lines[2]#"$expected"}" = "${lines[2]}" ] ||
  [ "${lines[2]%/"${tc_plugin#"$tc_plugins"}"}" = "${lines[2]}" ]; then
  echo "vex-ar in the empty root: exit status $status"
  echo "standard output:"
  printf '%s\n' "$out"
  echo "standard error:"
  cat "$work/err"
  exit 1
fi
echo "vex-ar ran in an empty root at $place; the tool was given:"
printf '  %s\n' "${lines[@]}"
