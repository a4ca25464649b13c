#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the library test suites under valgrind's memcheck: no invalid access,
# no use of uninitialised memory, no leak.
#   scripts/valgrind.sh [test binary names...]
# BUILD_DIR names the build folder (default: build-valgrind).
. "$(dirname "$0")/lib.sh"

bash scripts/deps.sh valgrind
build=${BUILD_DIR:-build-valgrind}
suites=("$@")
# Valgrind runs vfork as a plain fork, so the library is built to bring an
# exec failure back over a pipe (VEX_EXEC_REPORT=PIPE), the backend's own
# tests, which watch the child act in the parent's memory, and the
# descriptor-exhaustion cases (valgrind keeps descriptors of its own), the
# full temporary directory (a mount namespace) and the stress tests of
# threads that start stages (valgrind runs one thread at a time) are left to
# the other builds.
[ ${#suites[@]} -gt 0 ] || suites=(support_test search_test pipeline_test pipeline_fault_test)
declare -A filter=([pipeline_fault_test]="-*OutOfDescriptors*"
  [pipeline_test]="-*ThreadedStarts*:*NoStageInheritsAnotherThreadsTempFile*")
filter[pipeline_test]+=":*TempFileAtTheDescriptorLimit*:*TempFileInAFullDirectory*"

# An existing build folder is used as it is configured, but for the report.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DVEX_EXEC_REPORT=PIPE >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVEX_EXEC_REPORT=PIPE >/dev/null
fi
logged "$build/valgrind-build.log" cmake --build "$build" -j2 --target "${suites[@]}" vex_test_child

# Valgrind 3.19 does not know pidfd_open (system call 434) or openat2 (437):
# it fails them with ENOSYS, which the library takes as a kernel without the
# call (it waits for its child the portable way, or resolves a path with
# realpath), and it says so in a warning of five lines each time. The calls
# cannot be left out under memcheck (the library makes them where it can),
# so valgrind's own messages go to a log file, shown after the suite without
# those known warnings and in full otherwise: an error, a leak or any other
# warning still shows.
scratch_folder valgrind
# without_known_warning: standard input without those warnings and the four
# lines of advice that follow each.
without_known_warning() {
  awk '
    /^--[0-9]+-- WARNING: unhandled [a-z0-9]+-linux syscall: 43[47]$/ { skip = 1; next }
    skip && /^--[0-9]+-- You may be able to write your own handler\.$/ { next }
    skip && /^--[0-9]+-- Read the file README_MISSING_SYSCALL_OR_IOCTL\.$/ { next }
    skip && /^--[0-9]+-- Nevertheless we consider this a bug\.  Please report$/ { next }
    skip && /^--[0-9]+-- it at [^ ]*bug_reports\.html\.$/ { next }
    { skip = 0; print }
  '
}

status=0
for suite in "${suites[@]}"; do
  bin=$(find "$build/tests" -type f -name "$suite" -perm -u+x | head -n 1)
  echo "== memcheck $suite"
  # Forked children that end the process on purpose (out of memory, abort)
  # are checked by their own tests; only the test process itself is judged.
  suite_status=0
  valgrind --quiet --log-file="$work/$suite.log" --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --child-silent-after-fork=yes \
    --suppressions=tests/valgrind.supp \
    "$bin" --gtest_brief=1 --gtest_filter="${filter[$suite]:-*}" </dev/null || suite_status=$?
  without_known_warning <"$work/$suite.log" >&2
  if [ $suite_status -ne 0 ]; then
    echo "memcheck found errors in $suite"
    status=1
  fi
done
exit $status
