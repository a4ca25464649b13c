#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit ARM Linux and runs the tests under qemu's user-mode
# emulation (adds the arm64 architecture to the package manager and installs
# the cross compiler, the arm64 GoogleTest and musl, and qemu, when they are
# missing). What is printed is what scripts/test.sh prints: a line per suite
# and the skipped tests with their reasons, the whole output in
# BUILD/test.log.
#   scripts/aarch64.sh [cmake options...]
# BUILD_DIR names the build folder (default: build-aarch64).
#
# CTest starts the test programs through the toolchain file's emulator
# command; the children they start reach qemu through the kernel's binfmt
# entry for ARM programs, registered here when it is missing, and qemu finds
# the ARM loader and C library for them in its default prefix,
# /etc/qemu-binfmt/aarch64, made here a link to the cross compiler's tree
# when it is missing.
. "$(dirname "$0")/lib.sh"

# as_root COMMAND...: COMMAND as root (through sudo when this is not root).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

dpkg --print-foreign-architectures | grep -qx arm64 || as_root dpkg --add-architecture arm64
bash scripts/deps.sh g++-aarch64-linux-gnu libgtest-dev:arm64 musl-dev:arm64 qemu-user \
  qemu-user-binfmt binfmt-support

# update-binfmts mounts the kernel's binfmt_misc where it is not mounted yet.
entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
[ "$(head -n 1 "$entry" 2>/dev/null)" = enabled ] || as_root update-binfmts --enable qemu-aarch64
if [ "$(head -n 1 "$entry" 2>/dev/null)" != enabled ]; then
  echo "the kernel runs no ARM program through qemu ($entry); the tests cannot start children" >&2
  exit 1
fi
prefix=/etc/qemu-binfmt/aarch64
if [ ! -e "$prefix" ]; then
  as_root mkdir -p "$(dirname "$prefix")"
  as_root ln -s /usr/aarch64-linux-gnu "$prefix"
fi

build=${BUILD_DIR:-build-aarch64}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake "$@" >/dev/null
# Each test is bounded, so that one that hangs under the emulator fails
# alone, in a few minutes, rather than holding the step.
ctest_options=(--timeout 300)
echo "== tests in $build, under qemu"
run_suites
