// SPDX-License-Identifier: MIT
#include "pipeline/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipeline/fd_internal.h"
#include "support/alloc.h"

namespace {

// Chosen by the first call of temp_directory and kept, never freed, for the
// rest of the process: a later change of the environment has no effect.
// Threads that make their first temporary files at once may each choose;
// the first choice stored is the one every thread keeps.
constinit char *chosen_directory = nullptr; // read and set atomically

} // namespace

const char *temp_directory() {
  if (char *chosen = __atomic_load_n(&chosen_directory, __ATOMIC_ACQUIRE))
    return chosen;

  // Only access is asked: a candidate that is not a directory still passes,
  // and the first temporary file made in it then fails loudly.
  const char *const candidates[] = {
      std::getenv("TMPDIR"),
      std::getenv("TMP"),
      std::getenv("TEMP"),
      "/tmp/",
      "/var/tmp",
      "/usr/tmp",
      "/tmp",
  };
  const char *base = ".";
  for (const char *candidate : candidates) {
    if (candidate != nullptr && access(candidate, R_OK | W_OK | X_OK) == 0) {
      base = candidate;
      break;
    }
  }

  // One "/" always, even after one already there: "/tmp/" gives "/tmp//".
  std::size_t length = std::strlen(base);
  char *directory = static_cast<char *>(checked_alloc(length + 2));
  std::memcpy(directory, base, length);
  directory[length] = '/';
  directory[length + 1] = '\0';
  char *expected = nullptr;
  if (!__atomic_compare_exchange_n(&chosen_directory, &expected, directory, /*weak=*/false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    std::free(directory);
    return expected;
  }
  return directory;
}

namespace {

// Creates the file that `path` names once its six "X" characters before the
// last `suffix_length` bytes are replaced, with its descriptor in `*fd`. 0,
// or the error number with nothing left on disk.
int open_unique_file(char *path, int suffix_length, int *fd) {
#if VEX_HAVE_MKOSTEMPS
  *fd = mkostemps(path, suffix_length, O_CLOEXEC);
  if (*fd < 0)
    return errno; // nothing was made: the name may now be someone else's file
#else
  // Another thread's child may inherit the descriptor before the flag is set;
  // a host without mkostemps offers nothing better.
  *fd = mkstemps(path, suffix_length);
  if (*fd < 0)
    return errno;
  if (fcntl(*fd, F_SETFD, FD_CLOEXEC) < 0) {
    int error = errno;
    close(*fd);
    unlink(path);
    return error;
  }
#endif
  int error = fd_above_standard(fd);
  if (error != 0)
    unlink(path);
  return error;
}

} // namespace

int create_unique_file(char *path, int suffix_length) {
  int fd;
  int error = open_unique_file(path, suffix_length, &fd);
  if (error == 0 && close(fd) != 0) {
    error = errno;
    unlink(path);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

char *new_temp_file(const char *prefix, const char *suffix) {
  char *name = temp_file_template(prefix, suffix);
  const int suffix_length = suffix != nullptr ? static_cast<int>(std::strlen(suffix)) : 0;
  int fd;
  if (int error = open_unique_file(name, suffix_length, &fd)) {
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", temp_directory(),
                 std::strerror(error));
    std::abort();
  }
  // The file stays on disk; the caller removes it.
  if (close(fd) != 0)
    std::abort();
  return name;
}

char *new_temp_file_with_suffix(const char *suffix) { return new_temp_file(nullptr, suffix); }
