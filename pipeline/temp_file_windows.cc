// SPDX-License-Identifier: MIT
#include "pipeline/temp_file.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipeline/pex_host_internal.h"
#include "support/alloc.h"
#include "support/join.h"
#include "support/wide.h"

namespace {

// Chosen by the first call of temp_directory and kept, never freed, for the
// rest of the process: a later change of the environment has no effect.
constinit char *chosen_directory = nullptr;

} // namespace

// The system's choice: "TMP", else "TEMP", else the user's profile, else the
// Windows folder, as a full path that ends in "\". Nothing is tested here
// either; a directory that cannot be written fails loudly at the first file.
const char *temp_directory() {
  if (chosen_directory != nullptr)
    return chosen_directory;
  wchar_t wide[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, wide);
  char *directory = length > 0 && length <= MAX_PATH ? utf8_from_wide(wide) : nullptr;
  chosen_directory = directory != nullptr ? directory : checked_strdup(".\\");
  return chosen_directory;
}

char *new_temp_file(const char *prefix, const char *suffix) {
  const char *directory = temp_directory();
  if (prefix == nullptr)
    prefix = "cc";
  if (suffix == nullptr)
    suffix = "";

  char *name = join_strings(directory, prefix, "XXXXXX", suffix, nullptr);
  if (pex_make_unique_file(name, static_cast<int>(std::strlen(suffix))) != 0) {
    int error = errno;
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", directory,
                 std::strerror(error));
    std::abort();
  }
  // The file stays on disk; the caller removes it.
  return name;
}

char *new_temp_file_with_suffix(const char *suffix) { return new_temp_file(nullptr, suffix); }

char *try_new_temp_file(const char *prefix, const char *suffix) {
  if (suffix == nullptr)
    suffix = "";
  char *name = join_strings(temp_directory(), prefix != nullptr ? prefix : "cc", "XXXXXX", suffix,
                            nullptr);
  if (pex_make_unique_file(name, static_cast<int>(std::strlen(suffix))) != 0) {
    int error = errno;
    std::free(name);
    errno = error;
    return nullptr;
  }
  return name;
}

// The file is made with CREATE_NEW and its handle closed at once; no child
// can inherit a handle that was never inheritable.
int create_unique_file(char *path, int suffix_length) {
  return pex_make_unique_file(path, suffix_length);
}
