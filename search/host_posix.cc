// SPDX-License-Identifier: MIT
// The POSIX side of search/host_internal.h: "/" separates, ":" joins lists, and the
// checks are stat, access and realpath.

#include "search/host_internal.h"

#include <climits>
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
  // realpath may write up to PATH_MAX bytes into a caller's buffer, so the
  // buffer must be that large whatever the host's value is.
  char resolved[PATH_MAX];
  const char *result = realpath(path, resolved) != nullptr ? resolved : path;
  std::size_t length = std::strlen(result);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, result, length + 1);
  return copy;
}
