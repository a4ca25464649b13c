#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the packages and checks them: lintian on the .deb (no error), and
# both packages unpacked into fresh folders, laid out as a toolchain around
# the programs and run there.
#   scripts/package.sh [cmake options...]
# BUILD_DIR names the build folder (default: build-package); the packages are
# left in it. WORK_DIR names the scratch folder (default: a new one under
# $TMPDIR or /tmp, removed at the end). Where lintian cannot be installed
# that check cannot run: skipped with a message, or under CI a failure.
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh binutils
build=${BUILD_DIR:-build-package}
scratch_folder package "${WORK_DIR:-}"

echo "== building the packages in $build"
configure "$@"
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/vex*.tar.gz "$build"/vex*.deb
(cd "$build" && cpack >/dev/null)
tarball=$(ls "$build"/vex-*.tar.gz)
deb=$(ls "$build"/vex_*.deb)
ls -l "$tarball" "$deb"

status=0
echo "== lintian"
if bash scripts/deps.sh lintian >/dev/null 2>&1; then
  # Warnings and notes are shown; only errors fail the check. lintian only
  # reads the package, so root (as in CI) is no concern of its.
  lintian --allow-root --fail-on error "$deb" || status=1
  [ $status -ne 0 ] || echo "lintian: no error"
else
  cannot_run "lintian cannot be installed here" || status=1
fi

# run_unpacked LABEL PREFIX: the toolchain's folders around the programs in
# PREFIX/bin (as the packages place them), the host's ar as the target's, and the plug-in that does
# nothing; then vex-ar archives an object there, from a working folder
# elsewhere.
build_plugin "$work/plugin.so"
printf 'int packaged_symbol(void) { return 1; }\n' | cc -c -x c -o "$work/x.o" -
run_unpacked() {
  local label=$1 prefix=$2
  lay_out_toolchain "$prefix/$(setting CMAKE_INSTALL_BINDIR)/"
  ln -s "$(command -v ar)" "${tc_tools}ar"
  cp "$work/plugin.so" "$tc_plugin"
  rm -f "$work/lib.a"
  if (cd "$work" && "${tc_bin}vex-ar" rcs lib.a x.o) && [ "$(ar t "$work/lib.a")" = x.o ]; then
    echo "$label: vex-ar ran from $prefix"
  else
    echo "$label: vex-ar failed from $prefix"
    status=1
  fi
}

echo "== the tarball, unpacked into a fresh folder"
mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
run_unpacked tarball "$(ls -d "$work"/unpacked/vex-*)"

echo "== the .deb, unpacked into a fresh folder"
dpkg-deb -x "$deb" "$work/deb"
echo "the .deb holds $(find "$work/deb" -type f | wc -l) files"
run_unpacked deb "$work/deb/usr"
exit $status
