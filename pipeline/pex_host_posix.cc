// SPDX-License-Identifier: MIT
#include "pipeline/pex_host_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pipeline/fd_internal.h"
#include "pipeline/pex.h"
#include "pipeline/posix_backend.h"

// The file is made with mode 0666 less the umask.
FILE *pex_open_file_stream(const char *path, bool writing, bool binary, bool no_follow) {
  // Writing empties an existing file, so the input file of pex_write_input always starts empty;
  // reading opens the file as it is.
  int flags = writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  int fd;
  // Both helpers report by their result, 0 or an error number, not by errno, so errno is set from
  // that result on failure.
  int error = no_follow ? fd_open_regular(path, flags, 0666, &fd) : fd_open(path, flags, 0666, &fd);
  if (error == 0) {
    if (FILE *stream = fdopen(fd, writing ? (binary ? "wb" : "w") : (binary ? "rb" : "r")))
      return stream;
    // Save errno before close, which may change it; the descriptor is closed because no stream
    // owns it.
    error = errno;
    close(fd);
  }
  errno = error;
  return nullptr;
}

int pex_remove_file(const char *path) { return std::remove(path); }

pex_pipeline *pex_create_posix(int pipeline_flags, const char *program_name,
                               const char *temp_base) {
  return pex_create(pipeline_flags, program_name, temp_base, &posix_backend);
}

// constinit makes the pointer constant-initialized, so it is set before any dynamic initialization
// that could use it.
constinit const pex_backend *const pex_host_backend = &posix_backend;
