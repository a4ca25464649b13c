// SPDX-License-Identifier: MIT
#include "pipeline/calls_linux_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef VEX_HAVE_CLONE_CHILD
#define VEX_HAVE_CLONE_CHILD 0
#endif
#ifndef VEX_HAVE_PIDFD
#define VEX_HAVE_PIDFD 0
#endif

// The child's start below is x86-64 assembly: on any other machine the call
// fails with ENOSYS, whatever the build file says, and the backend uses vfork.
#if VEX_HAVE_CLONE_CHILD && defined(__x86_64__)

namespace {

// The kernel's interface, stable since Linux 5.3; the fields up to `tls`
// are all that is passed. The C libraries have no wrapper for clone3.
struct clone_args {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
};

constexpr std::uint64_t clone_vm = 0x100;
constexpr std::uint64_t clone_pidfd = 0x1000;
constexpr std::uint64_t clone_vfork = 0x4000;
constexpr std::uint64_t clone_clear_sighand = 0x100000000ULL; // Linux 5.5
constexpr long sys_clone3 = 435;

// The child's stack begins this far below the stack pointer of this frame,
// past its 128-byte red zone, and its size is nominal (docs/design.md, "The
// child between its start and exec").
constexpr std::uint64_t stack_gap = 256;
constexpr std::uint64_t stack_size = 64 * 1024;

} // namespace

extern "C" int linux_clone_child(void (*entry)(const void *arg), const void *arg, pid_t *pid,
                                 int *pidfd) {
  std::uint64_t sp;
  asm volatile("movq %%rsp, %0" : "=r"(sp));
  const std::uint64_t top = (sp - stack_gap) & ~std::uint64_t{15};

  clone_args args = {};
  args.flags = clone_vm | clone_vfork | clone_clear_sighand | (pidfd != nullptr ? clone_pidfd : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = top - stack_size;
  args.stack_size = stack_size;

  // The child comes back from the system call on its new stack, with every
  // register but rax, rcx and r11 as the parent left it: it calls `entry`
  // straight away, from this block, and never reaches compiled code that
  // expects the parent's stack. `entry` and `arg` ride in r12 and r13, which
  // the system call preserves. The call leaves the stack aligned as the
  // calling convention wants, given a 16-byte aligned top.
  long result;
  register void (*child_entry)(const void *) asm("r12") = entry;
  register const void *child_arg asm("r13") = arg;
  asm volatile("syscall\n\t"
               "testq %%rax, %%rax\n\t"
               "jnz 1f\n\t"
               "xorl %%ebp, %%ebp\n\t"
               "movq %%r13, %%rdi\n\t"
               "callq *%%r12\n\t"
               "ud2\n"
               "1:"
               : "=a"(result)
               : "0"(sys_clone3), "D"(&args), "S"(sizeof args), "r"(child_entry), "r"(child_arg)
               : "rcx", "r11", "memory");
  if (result < 0)
    return static_cast<int>(-result);
  *pid = static_cast<pid_t>(result);
  return 0;
}

#else

extern "C" int linux_clone_child(void (*)(const void *), const void *, pid_t *, int *) {
  return ENOSYS;
}

#endif

#if VEX_HAVE_PIDFD

namespace {
constexpr int p_pidfd = 3; // waitid's idtype for a process descriptor (Linux 5.4)
}

extern "C" int linux_pidfd_open(pid_t pid, int *pidfd) {
  long result = syscall(SYS_pidfd_open, pid, 0);
  if (result < 0)
    return errno;
  *pidfd = static_cast<int>(result);
  return 0;
}

extern "C" int linux_pidfd_signal(int pidfd, int signal_number) {
  return syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) < 0 ? errno : 0;
}

// The system call itself, not the C library's waitid: only the system call
// takes the resource usage.
extern "C" int linux_pidfd_wait(int pidfd, siginfo_t *info, int options, struct rusage *usage) {
  return syscall(SYS_waitid, p_pidfd, pidfd, info, options, usage) < 0 ? errno : 0;
}

#else

extern "C" int linux_pidfd_open(pid_t, int *) { return ENOSYS; }

extern "C" int linux_pidfd_signal(int, int) { return ENOSYS; }

extern "C" int linux_pidfd_wait(int, siginfo_t *, int, struct rusage *) { return ENOSYS; }

#endif
