// SPDX-License-Identifier: MIT
#include "pipeline/clone_child.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#if VEX_HAVE_CLONE_CHILD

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
constexpr std::uint64_t clone_vfork = 0x4000;
constexpr std::uint64_t clone_clear_sighand = 0x100000000ULL; // Linux 5.5
constexpr long sys_clone3 = 435;

} // namespace

extern "C" long posix_clone_child(void *stack, unsigned long stack_size,
                                  void (*entry)(const void *arg), const void *arg) {
  clone_args args = {};
  args.flags = clone_vm | clone_vfork | clone_clear_sighand;
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack);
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
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

#else

extern "C" long posix_clone_child(void *, unsigned long, void (*)(const void *), const void *) {
  errno = ENOSYS;
  return -1;
}

#endif
