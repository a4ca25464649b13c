#include "pipeline/pex_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pipeline/pex.h"
#include "pipeline/posix_backend.h"

int pex_make_unique_file(char *name, int suffix_length) {
  int fd = mkstemps(name, suffix_length);
  if (fd < 0)
    return -1;
  close(fd);
  return 0;
}

FILE *pex_open_file_stream(const char *path, bool writing, bool binary, bool no_follow) {
  int flags = (writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_CLOEXEC |
              (no_follow ? O_NOFOLLOW : 0);
  int fd = posix_fd_above_standard(open(path, flags, 0666));
  if (fd < 0)
    return nullptr;
  FILE *stream = fdopen(fd, writing ? (binary ? "wb" : "w") : (binary ? "rb" : "r"));
  if (stream == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
}

int pex_remove_file(const char *path) { return std::remove(path); }

pex_pipeline *pex_create_posix(int pipeline_flags, const char *program_name,
                               const char *temp_base) {
  return pex_create(pipeline_flags, program_name, temp_base, &posix_backend);
}

pex_pipeline *pex_create_native(int pipeline_flags, const char *program_name,
                                const char *temp_base) {
  return pex_create(pipeline_flags, program_name, temp_base, &posix_backend);
}
