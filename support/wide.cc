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

wchar_t *wide_full_path(const char *path, bool verbatim_when_long) {
  wchar_t *wide = wide_from_utf8(path);
  if (wide == nullptr)
    return nullptr;
  // The call says how much room it needs, and the working directory may
  // change in between: it is asked until the answer fits.
  DWORD units = GetFullPathNameW(wide, 0, nullptr, nullptr);
  wchar_t *full = nullptr;
  DWORD length = 0;
  while (units > 0) {
    // Room for a "\\?\UNC\" in front as well.
    full = static_cast<wchar_t *>(
        checked_realloc(full, (static_cast<std::uint64_t>(units) + 8) * sizeof(wchar_t)));
    length = GetFullPathNameW(wide, units, full, nullptr);
    if (length < units)
      break;
    units = length;
  }
  if (units == 0 || length == 0) {
    std::free(full);
    return wide;
  }
  std::free(wide);
  // A device path "\\.\..." or a verbatim one stays as it is.
  bool special = std::wcsncmp(full, L"\\\\", 2) == 0 && (full[2] == L'?' || full[2] == L'.');
  if (!verbatim_when_long || length < MAX_PATH || special)
    return full;
  // "C:\dir" becomes "\\?\C:\dir"; "\\server\share" becomes
  // "\\?\UNC\server\share".
  bool unc = std::wcsncmp(full, L"\\\\", 2) == 0;
  const wchar_t *prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  std::size_t skip = unc ? 1 : 0; // the UNC path keeps one of its two backslashes
  std::size_t prefix_length = std::wcslen(prefix);
  std::memmove(full + prefix_length, full + skip, (length - skip + 1) * sizeof(wchar_t));
  std::memcpy(full, prefix, prefix_length * sizeof(wchar_t));
  return full;
}
