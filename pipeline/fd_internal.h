// SPDX-License-Identifier: MIT
#pragma once
// Descriptor helpers of the POSIX pipeline code.
//
// Every descriptor the pipeline makes is close-on-exec and 3 or above: no
// child inherits one unasked (also not a child that another thread starts at
// that moment), and none can stand in for a standard stream that the caller
// had closed.

// `fd` itself when it is negative or above 2. Otherwise (a standard number
// that was free because the caller closed it) a close-on-exec duplicate at 3
// or above, and `fd` is closed; -1 with errno set when no duplicate can be
// made, with `fd` closed as well.
[[nodiscard]] int fd_above_standard(int fd);

// open(path, flags | O_CLOEXEC, mode), moved above the standard numbers.
// -1 with errno set on failure.
[[nodiscard]] int fd_open(const char *path, int flags, int mode);

// A pipe whose two ends are close-on-exec and 3 or above. 0, or -1 with errno
// set and nothing left open.
[[nodiscard]] int fd_pipe(int fds[2]);

// close(fd), leaving errno as it was: for clean-up on a path that reports an
// earlier failure. On Linux a close interrupted by a signal has released the
// descriptor all the same, so it is never repeated.
void fd_close_keeping_errno(int fd);
