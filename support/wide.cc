// SPDX-License-Identifier: MIT
#include "support/wide.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "support/alloc.h"

// The system converts; the flags make it fail on malformed input instead of
// putting U+FFFD in its place. Each conversion asks the length first, then
// fills storage of exactly that length. The lengths include the terminator,
// since the whole string with its NUL is converted.

wchar_t *wide_from_utf8(const char *text) {
  std::size_t length = std::strlen(text);
  if (length >= INT_MAX) {
    errno = EOVERFLOW;
    return nullptr;
  }
  const int bytes = static_cast<int>(length) + 1;
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, bytes, nullptr, 0);
  if (units <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  auto *wide =
      static_cast<wchar_t *>(checked_alloc(static_cast<std::uint64_t>(units) * sizeof(wchar_t)));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, bytes, wide, units) != units) {
    std::free(wide);
    errno = EILSEQ;
    return nullptr;
  }
  return wide;
}

char *utf8_from_wide(const wchar_t *text) {
  std::size_t length = std::wcslen(text);
  if (length >= INT_MAX) {
    errno = EOVERFLOW;
    return nullptr;
  }
  const int units = static_cast<int>(length) + 1;
  int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  auto *utf8 = static_cast<char *>(checked_alloc(static_cast<std::uint64_t>(bytes)));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, utf8, bytes, nullptr,
                          nullptr) != bytes) {
    std::free(utf8);
    errno = EILSEQ;
    return nullptr;
  }
  return utf8;
}
