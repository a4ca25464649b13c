#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three programs, installs them into a staging prefix laid out as a
# toolchain, and runs them on a small archive.
#   scripts/example.sh [STAGING_PREFIX]       (default: ./stage)
# In the staging toolchain the host's ar, nm and ranlib stand in for the
# target's own tools, and a small plug-in that does nothing sits where the
# toolchain's plug-in belongs. docs/programs.md describes the layout.
# BUILD_DIR names the build folder (default: build-example).
. "$(dirname "$0")/lib.sh"
root=$PWD

# cmake, g++ (which brings the C compiler cc) and make, plus the host's
# archive tools.
bash scripts/deps.sh binutils

build=${BUILD_DIR:-build-example}
stage=${1:-$root/stage}
case $stage in /*) ;; *) stage=$root/$stage ;; esac
work=$root/example/out

# The staging prefix is emptied first, so only one this script made (or an
# empty or missing one) is accepted.
claim_folder "$stage" .vex-example-stage "choose another staging prefix" || exit 1

echo "== building into $build"
# Only the programs and their manual pages are installed into the stage.
build_programs -DVEX_INSTALL_LIBRARIES=OFF

echo "== installing into $stage"
rm -rf "$work"
mkdir -p "$work"
stage_toolchain "$stage"
# The target's tools are the host's.
for tool in ar nm ranlib; do
  ln -s "$(command -v $tool)" "$tc_tools$tool"
done
build_plugin "$tc_plugin"

cat >"$work/hello.c" <<'EOF'
int hello_answer(void) { return 42; }
EOF

echo "== the staging toolchain"
(cd "$stage" && find . -mindepth 1 \( -path ./share -o -name .vex-example-stage \) -prune -o \( -type l -printf '%P -> %l\n' \) \
  -o -printf '%P\n' | sort)

# Shows a command, runs it, and shows its exit status.
show() {
  echo
  echo "\$ $*"
  local status=0
  "$@" || status=$?
  echo "[exit status $status]"
  return "$status"
}

echo
echo "== running the programs (in $work)"
cd "$work"
show cc -c hello.c -o hello.o
show "$tc_bin"vex-ar rcs libhello.a hello.o
show "$tc_bin"vex-ar t libhello.a
show "$tc_bin"vex-nm libhello.a
show "$tc_bin"vex-ranlib libhello.a
show "$tc_bin"vex-nm -s libhello.a
echo
echo "== done: the archive is $work/libhello.a"
