// SPDX-License-Identifier: MIT
// The POSIX side of search/host_internal.h: "/" separates, ":" joins lists, and the
// checks are stat, access and realpath.

#include "search/host_internal.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#if VEX_HAVE_OPENAT2
#include <fcntl.h>
#include <sys/syscall.h>
#endif

#include "search/relocate.h"

namespace {

#if VEX_HAVE_OPENAT2
// Whether `path` is absolute and spelt as realpath would give it: no empty,
// "." or ".." component and no "/" at its end. With no link along it, such a
// path is its own canonical form.
bool plainly_absolute(const char *path) {
  if (path[0] != '/' || path[1] == '\0')
    return false;
  for (const char *component = path + 1;;) {
    const char *end = std::strchr(component, '/');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - component)
                                              : std::strlen(component);
    const bool dots = component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.'));
    if (length == 0 || dots)
      return false;
    if (end == nullptr)
      return true;
    component = end + 1;
  }
}

// Whether the kernel finds `path` with no symbolic link on the way, in one
// walk (openat2 with RESOLVE_NO_SYMLINKS, Linux 5.6): realpath would read
// each component in turn to learn the same. False when a link is met, the
// path cannot be walked, or the kernel has no openat2.
bool found_without_links(const char *path) {
  struct {
    std::uint64_t flags, mode, resolve;
  } how = {O_PATH | O_CLOEXEC, 0, /*RESOLVE_NO_SYMLINKS=*/0x04};
  long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0)
    return false;
  close(static_cast<int>(fd));
  return true;
}
#endif

// A plain-malloc copy of `text`, or null.
char *plain_copy(const char *text) {
  std::size_t length = std::strlen(text);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, text, length + 1);
  return copy;
}

// A copy of what realpath makes of `path`, or of `path` itself where it
// fails. Never inlined: its buffer takes a page of stack that the programs'
// start-up would fault in for nothing when the path is already canonical.
[[gnu::noinline]] char *resolved_copy(const char *path) {
  // realpath may write up to PATH_MAX bytes into a caller's buffer, so the
  // buffer must be that large whatever the host's value is.
  char resolved[PATH_MAX];
  return plain_copy(realpath(path, resolved) != nullptr ? resolved : path);
}

// Whether `path` is known, at less cost than realpath's, to be what realpath
// would make of it.
bool already_canonical([[maybe_unused]] const char *path) {
#if VEX_HAVE_OPENAT2
  return plainly_absolute(path) && found_without_links(path);
#else
  return false;
#endif
}

} // namespace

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
  return already_canonical(path) ? plain_copy(path) : resolved_copy(path);
}
