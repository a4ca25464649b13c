// SPDX-License-Identifier: MIT
#include "pipeline/pex_host_internal.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pipeline/pex.h"
#include "pipeline/windows_backend.h"
#include "support/wide.h"

// The C runtime's generator of random numbers from the system's, declared
// by its header only under _CRT_RAND_S.
extern "C" errno_t __cdecl rand_s(unsigned int *value);

namespace {

// How many names are tried before giving up, as mkstemps gives up when
// every name it tries exists.
constexpr int unique_name_attempts = 100;

} // namespace

int pex_make_unique_file(char *name, int suffix_length) {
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

FILE *pex_open_file_stream(const char *path, bool writing, bool binary, bool no_follow) {
  int fd = writing ? windows_backend.open_out(nullptr, path, binary, /*append=*/0, no_follow)
                   : windows_backend.open_in(nullptr, path, binary);
  if (fd < 0)
    return nullptr;
  FILE *stream = _fdopen(fd, writing ? (binary ? "wb" : "w") : (binary ? "rb" : "r"));
  if (stream == nullptr) {
    int saved_errno = errno;
    _close(fd);
    errno = saved_errno;
  }
  return stream;
}

int pex_remove_file(const char *path) {
  wchar_t *wide = wide_from_utf8(path);
  if (wide == nullptr)
    return -1;
  int error = DeleteFileW(wide) ? 0 : windows_errno(GetLastError());
  std::free(wide);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

pex_pipeline *pex_create_native(int pipeline_flags, const char *program_name,
                                const char *temp_base) {
  return pex_create(pipeline_flags, program_name, temp_base, &windows_backend);
}
