#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang and runs each for SECONDS (default 600).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Without TARGETs every target runs, one after the other. FUZZ_BUILD_DIR
# names the build folder (default: build-fuzz). New inputs found go to
# BUILD/fuzz-corpus/TARGET; the seed corpus in tests/fuzz/corpus is only read.
# A crash or a broken invariant leaves its input in BUILD/fuzz-artifacts and
# makes the script fail after every target has run.
. "$(dirname "$0")/lib.sh"

seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(search_list_fuzz split_components_fuzz relocate_fuzz base_name_fuzz join_fuzz
    pipeline_fuzz)

# clang and its runtime libraries, the fuzzer's among them.
bash scripts/deps.sh clang libclang-rt-14-dev

build=${FUZZ_BUILD_DIR:-build-fuzz}
configure -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEX_FUZZ=ON -DVEX_WERROR=ON
logged "$build/fuzz-build.log" cmake --build "$build" -j2 --target "${targets[@]}"
build=$(cd "$build" && pwd)

failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $t for ${seconds}s"
  if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "tests/fuzz/corpus/$t" </dev/null \
    >"$build/fuzz-$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build/fuzz-$t.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$build/fuzz-$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs under $build/fuzz-artifacts)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each with no finding"
