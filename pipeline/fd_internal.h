// SPDX-License-Identifier: MIT
#pragma once
// Descriptor helpers of the POSIX pipeline code. Each returns 0 or the error
// number. What they make is close-on-exec and 3 or above (docs/design.md,
// "Descriptors").

// Moves `*fd` to 3 or above when it is a standard number (free because the
// caller closed it): a close-on-exec duplicate takes its place and the
// original is closed. A negative `*fd`, or one above 2, stays. On failure
// `*fd` is closed and -1.
[[nodiscard]] int fd_above_standard(int *fd);

// open(path, flags | O_CLOEXEC, mode), moved above the standard numbers,
// into `*fd` (-1 on failure).
[[nodiscard]] int fd_open(const char *path, int flags, int mode, int *fd);

// fd_open for a name the pipeline made or predicts (docs/design.md,
// "Files"): it never waits, and opens a regular file or nothing. A symbolic
// link gives ELOOP (EMLINK on FreeBSD), a directory EISDIR, anything else
// ENXIO.
[[nodiscard]] int fd_open_regular(const char *path, int flags, int mode, int *fd);

// A pipe; on failure nothing is left open and both elements are -1.
[[nodiscard]] int fd_pipe(int fds[2]);
