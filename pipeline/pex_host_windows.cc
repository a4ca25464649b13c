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

FILE *pex_open_file_stream(const char *path, bool writing, bool binary, bool no_follow) {
  // The backend's open operations run here without a pipeline, so the pipeline argument is null;
  // they fail with -1 and leave errno set.
  int fd = writing ? windows_backend.open_out(nullptr, path, binary, /*append=*/0, no_follow)
                   : windows_backend.open_in(nullptr, path, binary);
  if (fd < 0)
    return nullptr;
  FILE *stream = _fdopen(fd, writing ? (binary ? "wb" : "w") : (binary ? "rb" : "r"));
  if (stream == nullptr) {
    // Keep _fdopen's error across _close; the descriptor is closed because no stream owns it.
    int saved_errno = errno;
    _close(fd);
    errno = saved_errno;
  }
  return stream;
}

int pex_remove_file(const char *path) {
  // Paths are UTF-8, so the name is widened for the wide-character call; a name that cannot be
  // converted fails with -1.
  wchar_t *wide = wide_from_utf8(path);
  if (wide == nullptr)
    return -1;
  // Read GetLastError before free, which could change the last error.
  int error = DeleteFileW(wide) ? 0 : windows_errno(GetLastError());
  std::free(wide);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

constinit const pex_backend *const pex_host_backend = &windows_backend;
