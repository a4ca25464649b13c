#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three programs, installs them into a staging prefix laid out as a
# toolchain, and runs them on a small archive, showing under each the
# command it ran.
#   scripts/example.sh [STAGING_PREFIX]       (default: ./stage)
# A relative STAGING_PREFIX, and the default, lie in the current folder.
# In the staging toolchain the host's ar, nm and ranlib stand in for the
# target's own tools, and a small plug-in that claims toy objects sits where
# the toolchain's plug-in belongs: a toy object is text, the line "vex toy
# object" and then one line per symbol, its kind (T defined, W weak
# definition, U undefined, C common), a space and its name. The archive
# holds a compiled object and a toy object, which the host's tools read only
# through the plug-in, so only through the programs. docs/programs.md
# describes the layout.
# BUILD_DIR names the build folder (default: build-example), in the
# repository like every script's; the archive is made in example/out there.
caller=$PWD
. "$(dirname "$0")/lib.sh"
root=$PWD

# cmake, g++ (which brings the C compiler cc) and make, plus the host's
# archive tools and the header of their plug-in interface.
bash scripts/deps.sh binutils binutils-dev

build=${BUILD_DIR:-build-example}
stage=${1:-stage}
case $stage in /*) ;; *) stage=$caller/$stage ;; esac
out=$root/example/out
scratch_folder example

# The staging prefix is emptied first, so only one this script made (or an
# empty or missing one) is accepted.
claim_folder "$stage" .vex-example-stage "choose another staging prefix" || exit 1

echo "== building into $build"
# Only the programs and their manual pages are installed into the stage.
build_programs -DVEX_INSTALL_LIBRARIES=OFF

echo "== installing into $stage"
rm -rf "$out"
mkdir -p "$out"
stage_toolchain "$stage"
# The target's tools are the host's.
for tool in ar nm ranlib; do
  ln -s "$(command -v $tool)" "$tc_tools$tool"
done
build_claiming_plugin "$tc_plugin"

cat >"$out/hello.c" <<'EOF'
int hello_answer(void) { return 42; }
EOF
cat >"$out/toy.toy" <<'EOF'
vex toy object
U hello_answer
T toy_answer
EOF

echo "== the staging toolchain"
(cd "$stage" && find . -mindepth 1 \( -path ./share -o -name .vex-example-stage \) -prune \
  -o \( -type l -printf '%P -> %l\n' \) -o -printf '%P\n' | sort)

# Shows a command, runs it, and shows its exit status.
show() {
  echo
  echo "\$ $*"
  local status=0
  "$@" || status=$?
  echo "[exit status $status]"
  return "$status"
}

# Shows one of the programs' commands and runs it as show does, with
# VEX_TRACE on; shows the command the program ran (the trace's last line,
# "Running: ...") before the tool's own output, and leaves out the lookup
# lines in front of it. A program that stops before it runs a tool shows its
# whole trace with its message.
show_program() {
  echo
  echo "\$ $*"
  local status=0
  VEX_TRACE=1 "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  if grep -q '^Running: ' "$work/stderr"; then
    sed -n '0,/^Running: /s/^Running: /  ran: /p' "$work/stderr"
    cat "$work/stdout"
    sed '0,/^Running: /d' "$work/stderr" >&2
  else
    cat "$work/stdout"
    cat "$work/stderr" >&2
  fi
  echo "[exit status $status]"
  return "$status"
}

echo
echo "== the host's ar, nm and ranlib stand in for the target's; \"ran:\" is what each program ran"
echo "== running the programs (in $out)"
cd "$out"
show cc -c hello.c -o hello.o
echo
echo "== toy.toy is an object only the plug-in reads: plain nm cannot, vex-nm can"
show nm toy.toy || true
show_program "$tc_bin"vex-nm toy.toy
echo
echo "== the archive's index holds toy_answer, which only the plug-in could give"
show_program "$tc_bin"vex-ar rcs libhello.a hello.o toy.toy
show_program "$tc_bin"vex-ar t libhello.a
show nm -s libhello.a || true
echo
echo "== plain ranlib leaves toy_answer out of the index; vex-ranlib puts it back"
show ranlib libhello.a
show nm -s libhello.a || true
show_program "$tc_bin"vex-ranlib libhello.a
show_program "$tc_bin"vex-nm -s libhello.a
echo
echo "== done: the archive is $out/libhello.a"
