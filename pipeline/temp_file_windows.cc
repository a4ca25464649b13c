// SPDX-License-Identifier: MIT
#include "pipeline/temp_file.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "pipeline/windows_backend.h"
#include "support/alloc.h"
#include "support/wide.h"

// The C runtime's generator of random numbers from the system's, declared
// by its header only under _CRT_RAND_S.
extern "C" errno_t __cdecl rand_s(unsigned int *value);

namespace {

// How many names are tried before giving up, as mkstemps gives up when
// every name it tries exists.
constexpr int unique_name_attempts = 100;

// Chosen by the first call of temp_directory and kept, never freed, for the
// rest of the process: a later change of the environment has no effect.
constinit char *chosen_directory = nullptr;

// The value of the variable `name` made a full path that ends in a
// backslash, or null when it is unset or empty.
wchar_t *full_directory_of(const wchar_t *name) {
  DWORD units = GetEnvironmentVariableW(name, nullptr, 0);
  if (units <= 1)
    return nullptr;
  auto *value =
      static_cast<wchar_t *>(checked_alloc(static_cast<std::uint64_t>(units) * sizeof(wchar_t)));
  DWORD got = GetEnvironmentVariableW(name, value, units);
  char *utf8 = got > 0 && got < units ? utf8_from_wide(value) : nullptr;
  std::free(value);
  if (utf8 == nullptr)
    return nullptr;
  wchar_t *full = wide_full_path(utf8, /*verbatim_when_long=*/false);
  std::free(utf8);
  if (full == nullptr)
    return nullptr;
  std::size_t length = std::wcslen(full);
  if (length > 0 && full[length - 1] != L'\\') {
    full = static_cast<wchar_t *>(checked_realloc(full, (length + 2) * sizeof(wchar_t)));
    full[length] = L'\\';
    full[length + 1] = L'\0';
  }
  return full;
}

} // namespace

// The system's choice: "TMP", else "TEMP", else the user's profile, else the
// Windows folder, as a full path that ends in "\". GetTempPathW says how
// much room a long one needs; where it gives up on a value longer than
// MAX_PATH instead (Wine does), "TMP" and "TEMP" are read here in the same
// order. The last resort is the working directory, as a full path, so that
// no name is relative. Nothing is tested here either; a directory that
// cannot be written fails loudly at the first file.
const char *temp_directory() {
  if (chosen_directory != nullptr)
    return chosen_directory;
  wchar_t *wide = nullptr;
  for (DWORD units = MAX_PATH + 1;;) {
    wide = static_cast<wchar_t *>(
        checked_realloc(wide, static_cast<std::uint64_t>(units) * sizeof(wchar_t)));
    DWORD length = GetTempPathW(units, wide);
    if (length > 0 && length < units)
      break;
    units = length;
    if (length == 0) {
      std::free(wide);
      wide = nullptr;
      break;
    }
  }
  if (wide == nullptr)
    wide = full_directory_of(L"TMP");
  if (wide == nullptr)
    wide = full_directory_of(L"TEMP");
  char *directory = wide != nullptr ? utf8_from_wide(wide) : nullptr;
  std::free(wide);
  if (directory == nullptr) {
    wchar_t *here = wide_full_path(".\\", /*verbatim_when_long=*/false);
    directory = here != nullptr ? utf8_from_wide(here) : nullptr;
    std::free(here);
  }
  chosen_directory = directory != nullptr ? directory : checked_strdup(".\\");
  return chosen_directory;
}

// The file is made with CREATE_NEW and its handle closed at once; no child
// can inherit a handle that was never inheritable.
int create_unique_file(char *name, int suffix_length) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::size_t length = std::strlen(name);
  if (suffix_length < 0 || length < 6 + static_cast<std::size_t>(suffix_length) ||
      std::strncmp(name + length - suffix_length - 6, "XXXXXX", 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  char *random = name + length - suffix_length - 6;
  for (int attempt = 0; attempt < unique_name_attempts; ++attempt) {
    for (int i = 0; i < 6; ++i) {
      unsigned int value = 0;
      rand_s(&value);
      random[i] = letters[value % (sizeof letters - 1)];
    }
    wchar_t *wide = wide_from_utf8(name);
    if (wide == nullptr)
      return -1;
    // CREATE_NEW fails on any name that exists, a link or a dangling link
    // included, so nothing planted there is ever opened.
    HANDLE handle =
        CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    // A folder of that name refuses access rather than existing.
    bool taken =
        error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
        (error == ERROR_ACCESS_DENIED && GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES);
    std::free(wide);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return 0;
    }
    if (!taken) {
      errno = windows_errno(error);
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

char *new_temp_file(const char *prefix, const char *suffix) {
  char *name = temp_file_template(prefix, suffix);
  const int suffix_length = suffix != nullptr ? static_cast<int>(std::strlen(suffix)) : 0;
  if (create_unique_file(name, suffix_length) != 0) {
    int error = errno;
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", temp_directory(),
                 std::strerror(error));
    std::abort();
  }
  // The file stays on disk; the caller removes it.
  return name;
}

char *new_temp_file_with_suffix(const char *suffix) { return new_temp_file(nullptr, suffix); }
