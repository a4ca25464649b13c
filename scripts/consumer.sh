#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the libraries into a fresh prefix and builds and runs the consumer
# of examples/pipeline against it twice: through the CMake package, and
# through pkg-config from a copy of the installation moved elsewhere.
#   scripts/consumer.sh [cmake options...]
# BUILD_DIR names the project's build folder (default: build-consumer);
# WORK_DIR the scratch folder (default: a new one under $TMPDIR or /tmp,
# removed at the end).
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh pkgconf

build=${BUILD_DIR:-build-consumer}
scratch_folder consumer "${WORK_DIR:-}"

echo "== installing the libraries into $work/prefix"
configure "$@"
cmake --build "$build" -j2 --target vex_support vex_search vex_pipeline >/dev/null
rm -rf "$work/prefix"
cmake --install "$build" --prefix "$work/prefix" --component libraries >/dev/null

expected=$'1: apple\n2: banana\n3: cherry'
check() { # check LABEL PROGRAM
  local out
  out=$("$2")
  if [ "$out" != "$expected" ]; then
    printf '%s: unexpected output:\n%s\n' "$1" "$out" >&2
    exit 1
  fi
  echo "$1: the two-stage pipeline ran"
}

echo "== through the CMake package"
cmake -S examples/pipeline -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check cmake "$work/cmake-build/two-stage"

echo "== through pkg-config, from a moved copy of the installation"
cp -a "$work/prefix" "$work/moved"
rm -rf "$work/prefix"
flags=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --cflags --libs vex)
echo "pkg-config --cflags --libs vex: $flags"
c++ -std=c++20 -o "$work/two-stage" examples/pipeline/main.cc $flags
check pkg-config "$work/two-stage"
