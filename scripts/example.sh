#!/usr/bin/env bash
# Builds the three programs, installs them into a staging prefix laid out as a
# toolchain, and runs them on a small archive.
#   scripts/example.sh [STAGING_PREFIX]       (default: ./stage)
# In the staging toolchain the host's ar, nm and ranlib stand in for the
# target's own tools, and a small plug-in that does nothing sits where the
# toolchain's plug-in belongs. docs/programs.md describes the layout.
# BUILD_DIR names the build folder (default: build-example).
set -euo pipefail
cd "$(dirname "$0")/.."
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
if [ -d "$stage" ] && [ ! -e "$stage/.vex-example-stage" ] && [ -n "$(ls -A "$stage")" ]; then
  echo "$stage holds files this script did not put there; choose another staging prefix" >&2
  exit 1
fi

echo "== building into $build"
# Only the programs and their manual pages are installed into the stage.
cmake -S . -B "$build" -DVEX_TESTS=OFF -DVEX_INSTALL_LIBRARIES=OFF >/dev/null
cmake --build "$build" -j2 --target vex-ar vex-nm vex-ranlib >/dev/null

echo "== installing into $stage"
rm -rf "$stage" "$work"
mkdir -p "$stage"
touch "$stage/.vex-example-stage"
cmake --install "$build" --prefix "$stage" >/dev/null

# The configured settings, as the programs were built with them, and where
# the configured directories lie under the staging prefix.
. scripts/layout.sh
installed_bin=$stage/$(after_common "$bindir" "$libdir")
lib_version=$stage/$(after_common "$libdir" "$bindir")$target/$version
tool_bin=$stage/$target/bin
plugin_dir=$stage/$(after_common "$libexecdir" "$bindir")$target/$version
if [ "$installed_bin" != "$stage/bin/" ]; then
  # cmake --install puts the programs in PREFIX/bin; the configured layout
  # wants them elsewhere.
  mkdir -p "$installed_bin"
  ln -sf "$stage"/bin/vex-* "$installed_bin"
fi

# The target's tools are the host's. The library's version directory holds
# nothing here, but must exist: the programs reach the target's bin directory
# through it.
mkdir -p "$lib_version" "$tool_bin" "$plugin_dir" "$work"
for tool in ar nm ranlib; do
  ln -s "$(command -v $tool)" "$tool_bin/$tool"
done

# The plug-in: a shared object whose only entry reports success and does
# nothing else. The host's tools load a plug-in only when they meet a file
# they cannot read themselves, but then it must load and start cleanly.
cat >"$work/plugin.c" <<'EOF'
/* A plug-in that accepts being loaded and takes part in nothing. */
int onload(void *transfer_vector) {
  (void)transfer_vector;
  return 0;
}
EOF
cc -shared -fPIC -o "$plugin_dir/libkestrel.so" "$work/plugin.c"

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
show "$installed_bin"vex-ar rcs libhello.a hello.o
show "$installed_bin"vex-ar t libhello.a
show "$installed_bin"vex-nm libhello.a
show "$installed_bin"vex-ranlib libhello.a
show "$installed_bin"vex-nm -s libhello.a
echo
echo "== done: the archive is $work/libhello.a"
