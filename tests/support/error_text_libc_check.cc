// SPDX-License-Identifier: MIT
// error_text against the C library the programs link, where that is not the
// compiler's own (musl): GoogleTest is built for the compiler's C library
// only, so this check is a plain program over the same table of cases. It
// prints one line per failure and the closing count, and exits 1 on failure.

#include <cstdio>
#include <cstring>

#include "support/error_text.h"
#include "tests/support/error_text_cases.h"

int main() {
  int passed = 0;
  int failed = 0;
  for (const auto &c : vex_test::kErrorTextCases) {
    const char *got = error_text(c.number);
    // Copied before strerror, which the expectation calls, can overwrite it.
    char copy[64];
    std::snprintf(copy, sizeof copy, "%s", got);
    const char *want = vex_test::expected_error_text(c);
    if (std::strcmp(copy, want) == 0) {
      ++passed;
    } else {
      ++failed;
      std::printf("error_text(%d): got \"%s\", want \"%s\"\n", c.number, copy, want);
    }
  }
  // The fallback shares one buffer: the next fallback overwrites it.
  const char *first = error_text(4001);
  error_text(4002);
  if (std::strcmp(first, "undocumented error #4002") == 0) {
    ++passed;
  } else {
    ++failed;
    std::printf("shared fallback buffer: got \"%s\"\n", first);
  }
  std::printf("error_text: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
