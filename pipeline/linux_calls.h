// SPDX-License-Identifier: MIT
#pragma once
// Starting a child with clone3, where the host has it (Linux 5.5 and later
// on x86-64; the build's VEX_HAVE_CLONE_CHILD says whether this is compiled
// in). Internal to the POSIX backend: not installed.
//
// The child is made as vfork makes it: it shares the parent's memory, and
// the calling thread is suspended until the child has exec'd or exited. Two
// things differ. The kernel sets every signal handler of the child back to
// its default (ignored signals stay ignored), so the child need not learn
// which signals the caller handles. And the child runs on a stack of its
// own, which the caller provides, so it never touches a frame of the
// caller's.

// Starts the child, which runs `entry(arg)` on `stack` (`stack_size` bytes,
// 16-byte aligned, alive until the child has exec'd or exited; `entry` must
// never return). Returns the child's process id in the parent, or -1 with
// errno set. ENOSYS, EINVAL or EPERM mean that the kernel (or a sandbox's
// filter) refuses clone3 or its flags: the caller then starts the child
// with vfork instead. A separate object, so that the tests' system-call
// seam can stand in for it.
extern "C" long posix_clone_child(void *stack, unsigned long stack_size,
                                  void (*entry)(const void *arg), const void *arg);
