// SPDX-License-Identifier: MIT
#include "pipeline/fd_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int fd_above_standard(int *fd) {
  if (*fd < 0 || *fd > 2)
    return 0;
  int error = 0;
#if VEX_HAVE_F_DUPFD_CLOEXEC
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    error = errno;
#else
  int moved = fcntl(*fd, F_DUPFD, 3);
  if (moved < 0) {
    error = errno;
  } else if (fcntl(moved, F_SETFD, FD_CLOEXEC) < 0) {
    error = errno;
    close(moved);
    moved = -1;
  }
#endif
  close(*fd);
  *fd = moved;
  return error;
}

int fd_open(const char *path, int flags, int mode, int *fd) {
  *fd = open(path, flags | O_CLOEXEC, mode);
  if (*fd < 0)
    return errno;
  return fd_above_standard(fd);
}

int fd_open_regular(const char *path, int flags, int mode, int *fd) {
  // O_NONBLOCK keeps a FIFO from holding the open until a reader comes; it
  // is cleared again before the file is used.
  if (int error = fd_open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode, fd))
    return error;
  int error = 0;
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  } else {
    int status_flags = fcntl(*fd, F_GETFL);
    if (status_flags < 0 || fcntl(*fd, F_SETFL, status_flags & ~O_NONBLOCK) < 0)
      error = errno;
  }
  if (error != 0) {
    close(*fd);
    *fd = -1;
  }
  return error;
}

int fd_pipe(int fds[2]) {
  int error = 0;
#if VEX_HAVE_PIPE2
  if (pipe2(fds, O_CLOEXEC) != 0)
    error = errno;
#else
  // Another thread's child may inherit the ends between the two calls; a
  // host without pipe2 offers nothing better.
  if (pipe(fds) != 0) {
    error = errno;
  } else if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) < 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) < 0) {
    error = errno;
    close(fds[0]);
    close(fds[1]);
  }
#endif
  // A failed move has closed its own end already; the other one goes too.
  for (int end = 0; error == 0 && end < 2; ++end) {
    error = fd_above_standard(&fds[end]);
    if (error != 0)
      close(fds[1 - end]);
  }
  if (error != 0)
    fds[0] = fds[1] = -1;
  return error;
}
