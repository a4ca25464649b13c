// SPDX-License-Identifier: MIT
// The POSIX side of search/host.h: "/" separates, ":" joins lists, and the
// checks are stat, access and realpath.

#include "search/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "search/relocate.h"

bool path_is_absolute(const char *path) { return path[0] == '/'; }

const char *path_host_base_name(const char *path) { return path_base_name(path); }

path_kind path_kind_of(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return path_kind::none;
  if (S_ISDIR(st.st_mode))
    return path_kind::directory;
  return (st.st_mode & S_IFMT) == S_IFREG ? path_kind::regular : path_kind::other;
}

bool path_access(const char *path, int mode) { return access(path, mode) == 0; }

char *canonical_path(const char *path) {
  // realpath allocates the result itself, so no buffer of the host's longest
  // path is put on the stack: every stack page touched at start-up is a page
  // fault. Running out of memory there is not a path it cannot resolve.
  errno = 0;
  if (char *resolved = realpath(path, nullptr))
    return resolved;
  if (errno == ENOMEM)
    return nullptr;
  std::size_t length = std::strlen(path);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, path, length + 1);
  return copy;
}
