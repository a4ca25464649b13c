// SPDX-License-Identifier: MIT
#pragma once
// What error_text must give, whatever the C library: shared by the
// GoogleTest suite (compiler's C library) and error_text_libc_check (musl).

#include <cerrno>
#include <climits>
#include <cstring>

namespace vex_test {

struct ErrorTextCase {
  int number;
  const char *text; // null: the host's own strerror text
};

// Known numbers keep the host's text; numbers no host knows get the fallback.
inline constexpr ErrorTextCase kErrorTextCases[] = {
    {ENOENT, nullptr},
    {EACCES, nullptr},
    {0, nullptr},
    {5000, "undocumented error #5000"},
    {-1, "undocumented error #-1"},
    {INT_MAX, "undocumented error #2147483647"},
    {INT_MIN, "undocumented error #-2147483648"},
};

inline const char *expected_error_text(const ErrorTextCase &c) {
  return c.text ? c.text : std::strerror(c.number);
}

} // namespace vex_test
