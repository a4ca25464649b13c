// SPDX-License-Identifier: MIT
#pragma once
// What the tests' child programs share: output and descriptor listing on
// plain system calls, so that they open nothing a test would then see.

#if defined(_WIN32)
#include <io.h>
#else
#include <dirent.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace raw_io {

// Writes all of `data`; a failed write ends the program with code 120.
inline void put(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0)
      _exit(120);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

inline void put(int fd, const char *text) { put(fd, text, std::strlen(text)); }

// The decimal digits of a value of 0 or more into `out` (room for 12).
inline void format(int value, char *out) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (len)
    *out++ = digits[--len];
  *out = '\0';
}

// The descriptors open in this process, in increasing order, at most `max`
// of them; ends the program with code 122 when they cannot be listed. On
// Windows: the C runtime's descriptors that have a handle.
inline int open_fds(int *fds, int max) {
#if defined(_WIN32)
  int count = 0;
  for (int fd = 0; fd < 2048 && count < max; ++fd)
    if (_get_osfhandle(fd) != -1)
      fds[count++] = fd;
  return count;
#else
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    _exit(122);
  int own = dirfd(dir);
  int count = 0;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    int fd = std::atoi(e->d_name);
    if (fd != own && count < max)
      fds[count++] = fd;
  }
  closedir(dir);
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && fds[j - 1] > fds[j]; --j)
      std::swap(fds[j - 1], fds[j]);
  return count;
#endif
}

} // namespace raw_io
