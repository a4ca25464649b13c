// SPDX-License-Identifier: MIT
#pragma once
// The Linux system calls of the POSIX backend that the C libraries do not
// wrap: clone3 (VEX_HAVE_CLONE_CHILD: Linux 5.5 and later on x86-64) and the
// process descriptors (VEX_HAVE_PIDFD: Linux 5.4 and later). Where the build
// leaves one out, or the kernel (or a sandbox's filter) refuses it, the call
// fails with ENOSYS, EINVAL or EPERM, and the backend takes its portable path.
// Each is a separate extern "C" function, so that the tests' system-call seam
// can stand in for it. Each returns 0 or the error number.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

// Starts a child as vfork does: on the parent's memory, below the caller's
// frames on the calling thread's stack, with the thread suspended until the
// child has exec'd or exited. Unlike after vfork, every handled signal is
// back at its default in the child. The child runs `entry(arg)`, which must
// never return.
// The child's process id goes in `*pid`, and a close-on-exec process
// descriptor for it in `*pidfd` unless `pidfd` is null.
extern "C" [[nodiscard]] int linux_clone_child(void (*entry)(const void *arg), const void *arg,
                                               pid_t *pid, int *pidfd);

// A close-on-exec process descriptor for `pid`, in `*pidfd`.
extern "C" [[nodiscard]] int linux_pidfd_open(pid_t pid, int *pidfd);

// Sends `signal_number` to the process `pidfd` names.
extern "C" [[nodiscard]] int linux_pidfd_signal(int pidfd, int signal_number);

// waitid on the process `pidfd` names, which must be a child of the caller,
// with `options` as waitid takes them, and the child's resource usage in
// `*usage` when it is not null and the child was reaped. `info->si_pid` is 0
// when WNOHANG found the child still running; ECHILD when the process is not
// an unreaped child of the caller.
extern "C" [[nodiscard]] int linux_pidfd_wait(int pidfd, siginfo_t *info, int options,
                                              struct rusage *usage);
