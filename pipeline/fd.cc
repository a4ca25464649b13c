// SPDX-License-Identifier: MIT
#include "pipeline/fd_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int fd_above_standard(int fd) {
  if (fd < 0 || fd > 2)
    return fd;
#if VEX_HAVE_F_DUPFD_CLOEXEC
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
#else
  int moved = fcntl(fd, F_DUPFD, 3);
  if (moved >= 0 && fcntl(moved, F_SETFD, FD_CLOEXEC) < 0) {
    fd_close_keeping_errno(moved);
    moved = -1;
  }
#endif
  fd_close_keeping_errno(fd);
  return moved;
}

int fd_open(const char *path, int flags, int mode) {
  return fd_above_standard(open(path, flags | O_CLOEXEC, mode));
}

int fd_pipe(int fds[2]) {
#if VEX_HAVE_PIPE2
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
#else
  // Another thread's child may inherit the ends between the two calls; a
  // host without pipe2 offers nothing better.
  if (pipe(fds) != 0)
    return -1;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) < 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) < 0) {
    fd_close_keeping_errno(fds[0]);
    fd_close_keeping_errno(fds[1]);
    return -1;
  }
#endif
  // A failed move has closed its own end already; the other one goes too.
  for (int end = 0; end < 2; ++end) {
    fds[end] = fd_above_standard(fds[end]);
    if (fds[end] < 0) {
      fd_close_keeping_errno(fds[1 - end]);
      return -1;
    }
  }
  return 0;
}

void fd_close_keeping_errno(int fd) {
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}
