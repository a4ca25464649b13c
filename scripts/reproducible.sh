#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the committed sources twice, in two fresh folders of different
# names and depths (one build folder inside its source copy, one beside it),
# installs each, makes the packages, and compares everything byte for byte:
# the programs, the manual pages, the libraries and their files, the
# programs' separate debug files, and the packages (the .tar.gz and the .deb;
# for Windows the .zip).
#   scripts/reproducible.sh [cmake options...]
# A toolchain file among the options is best given by its absolute path.
# Only what is installed is built (no tests). WORK_DIR names the scratch
# folder (default: a new one under $TMPDIR or /tmp, removed at the end).
. "$(dirname "$0")/lib.sh"

scratch_folder repro "${WORK_DIR:-}"
# Both builds take their packages' file times from the commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

# build SOURCE BUILD PREFIX: a copy of the committed sources, built and
# installed, with its packages in PREFIX/../packages.
build() {
  local src=$1 bld=$2 prefix=$3
  mkdir -p "$src"
  git archive --format=tar HEAD | tar -x -C "$src"
  cmake -S "$src" -B "$bld" -DVEX_TESTS=OFF "${@:4}" >/dev/null
  cmake --build "$bld" -j2 >/dev/null
  cmake --install "$bld" --prefix "$prefix" >/dev/null
  cmake --install "$bld" --prefix "$prefix" --component debug >/dev/null
  (cd "$bld" && cpack >/dev/null)
  mkdir -p "$prefix/../packages"
  find "$bld" -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.deb' -o -name '*.zip' \) \
    -exec cp {} "$prefix/../packages/" \;
}

echo "== two builds of $(git rev-parse --short HEAD) in $work"
build "$work/one/src" "$work/one/src/build" "$work/one/install" "$@"
second=$work/second-copy
build "$second/of/the/sources" "$second/elsewhere" "$second/install" "$@"

status=0
for part in install packages; do
  a=$work/one/$part
  b=$work/second-copy/$part
  if ! diff -r "$a" "$b" >/dev/null; then
    echo "differences in $part:"
    diff -rq "$a" "$b" || true
    status=1
  fi
done
# Neither folder's name may appear in what was installed or packed.
if grep -rl -e "$work/one" -e "$work/second-copy" "$work/one/install" "$work/one/packages" \
  "$work/second-copy/install" "$work/second-copy/packages"; then
  echo "a build folder's path is embedded in the files above"
  status=1
fi
if [ $status -eq 0 ]; then
  echo "identical: $(find "$work/one/install" -type f | wc -l) installed files," \
    "$(find "$work/one/packages" -type f | wc -l) package files"
fi
exit $status
