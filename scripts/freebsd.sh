#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the three libraries and the programs' objects for FreeBSD 14 on
# x86-64 against FreeBSD's own headers (cmake/freebsd-x86_64.cmake), with
# warnings as errors, so that a call or a constant that only Linux has fails
# here. Nothing is linked or run: there is no FreeBSD C library to link.
# Installs clang and libc++'s headers when they are missing.
#   scripts/freebsd.sh [cmake options...]
# BUILD_DIR names the build folder (default: build-freebsd). The headers'
# tree is found beside the checkout, or where VEX_FREEBSD_SYSROOT says.
# It is not part of the repository: a clone without it beside it and no
# -DVEX_FREEBSD_SYSROOT option skips the step, and says so, as the word
# check does without its checker (under CI too).
. "$(dirname "$0")/lib.sh"

case " $* " in
*" -DVEX_FREEBSD_SYSROOT="*) ;;
*)
  if [ ! -d ../shared/freebsd-sysroot ]; then
    echo "skipped: no FreeBSD headers at ../shared/freebsd-sysroot, beside this checkout"
    exit 0
  fi
  ;;
esac
bash scripts/deps.sh clang libc++-dev
build=${BUILD_DIR:-build-freebsd}
configure -DCMAKE_TOOLCHAIN_FILE=cmake/freebsd-x86_64.cmake -DVEX_WERROR=ON "$@"
# The host checks' answers, as FreeBSD's headers gave them (1 or 0).
echo "host checks:" $(sed -n -e 's/^VEX_LIBC_HAVE_\(.*\):INTERNAL=1$/\1=1/p' \
  -e 's/^VEX_LIBC_HAVE_\(.*\):INTERNAL=$/\1=0/p' "$build/CMakeCache.txt")
cmake --build "$build" -j2 --target vex_support vex_search vex_pipeline \
  vex-ar_objects vex-nm_objects vex-ranlib_objects >/dev/null
echo "freebsd: the libraries and the programs' objects compile for FreeBSD 14 (x86-64)"
