// SPDX-License-Identifier: MIT
#include "tests/common/sys_seam.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace {

constexpr int call_kinds = static_cast<int>(sys_seam::call::waitpid) + 1;

struct plan {
  long count; // calls since the plan was set
  long nth;   // first failing call; 0: none
  long times; // failing calls from the nth on; -1: all
  int error;  // 0: the nth call sends `signal_number` to its process instead
  int signal_number;
};

// Plain data only: the vfork child writes the counts too (see the header).
plan plans[call_kinds];

bool vfork_forks = false;

constexpr int sleep_log_size = 64;
unsigned sleep_log[sleep_log_size];
int sleep_log_count = 0;

extern "C" int __real_kill(pid_t pid, int sig);

// Counts a call of `which`; returns the errno it must fail with, or 0.
int take(sys_seam::call which) {
  plan &p = plans[static_cast<int>(which)];
  long n = ++p.count;
  if (p.nth == 0 || n < p.nth)
    return 0;
  if (p.times >= 0 && n >= p.nth + p.times)
    return 0;
  if (p.signal_number != 0)
    __real_kill(getpid(), p.signal_number); // getpid asks the kernel: a child's own id
  return p.error;
}

} // namespace

extern "C" {

int __real_fcntl(int fd, int cmd, ...);
int __real_open(const char *path, int flags, ...);
pid_t __real_vfork();
int __real_linux_clone_child(void (*entry)(const void *arg), const void *arg, pid_t *pid,
                             int *pidfd);

// Asked by __wrap_vfork before it jumps to the real vfork: 0 to go on, 1 to
// fork instead, or -1 with errno set when the plan says this vfork fails.
int sys_seam_vfork_gate() {
  if (int error = take(sys_seam::call::vfork)) {
    errno = error;
    return -1;
  }
  return vfork_forks ? 1 : 0;
}

#define SEAM_FAIL_IF_PLANNED(which)                                                                \
  do {                                                                                             \
    if (int error_ = take(sys_seam::call::which)) {                                                \
      errno = error_;                                                                              \
      return -1;                                                                                   \
    }                                                                                              \
  } while (0)

// A wrapper of `function` that fails as planned for the call `which`, else
// passes the call on.
#define SEAM_WRAPPER(type, which, function, params, args)                                          \
  type __real_##function params;                                                                   \
  type __wrap_##function params {                                                                  \
    SEAM_FAIL_IF_PLANNED(which);                                                                   \
    return __real_##function args;                                                                 \
  }

SEAM_WRAPPER(int, access, access, (const char *path, int mode), (path, mode))
SEAM_WRAPPER(int, close, close, (int fd), (fd))
SEAM_WRAPPER(int, dup2, dup2, (int from, int to), (from, to))
SEAM_WRAPPER(int, execve, execve, (const char *path, char *const argv[], char *const envp[]),
             (path, argv, envp))
SEAM_WRAPPER(int, kill, kill, (pid_t pid, int sig), (pid, sig))
SEAM_WRAPPER(int, mkostemps, mkostemps, (char *name, int suffix_length, int flags),
             (name, suffix_length, flags))
SEAM_WRAPPER(int, pipe, pipe, (int fds[2]), (fds))
SEAM_WRAPPER(int, pipe2, pipe2, (int fds[2], int flags), (fds, flags))
SEAM_WRAPPER(pid_t, wait4, wait4, (pid_t pid, int *status, int options, struct rusage *usage),
             (pid, status, options, usage))
SEAM_WRAPPER(pid_t, waitpid, waitpid, (pid_t pid, int *status, int options), (pid, status, options))

// A wrapper of the product's Linux call `function`, which returns the error
// number instead of setting errno: fails as planned for the call `which`,
// else passes the call on.
#define SEAM_LINUX_WRAPPER(which, function, params, args)                                          \
  int __real_##function params;                                                                    \
  int __wrap_##function params {                                                                   \
    if (int error_ = take(sys_seam::call::which))                                                  \
      return error_;                                                                               \
    return __real_##function args;                                                                 \
  }

SEAM_LINUX_WRAPPER(pidfd_open, linux_pidfd_open, (pid_t pid, int *pidfd), (pid, pidfd))
SEAM_LINUX_WRAPPER(pidfd_signal, linux_pidfd_signal, (int pidfd, int signal_number),
                   (pidfd, signal_number))
SEAM_LINUX_WRAPPER(pidfd_wait, linux_pidfd_wait,
                   (int pidfd, siginfo_t *info, int options, struct rusage *usage),
                   (pidfd, info, options, usage))

// The child runs below this frame and never returns through it, so the
// wrapper may call the real start from here.
int __wrap_linux_clone_child(void (*entry)(const void *arg), const void *arg, pid_t *pid,
                             int *pidfd) {
  if (int error = take(sys_seam::call::clone))
    return error;
  if (int error = take(sys_seam::call::vfork))
    return error;
  return __real_linux_clone_child(entry, arg, pid, pidfd);
}

// The third argument is an int or a pointer depending on the command; it is
// passed on in a register-sized slot either way.
int __wrap_fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void *arg = va_arg(args, void *);
  va_end(args);
  SEAM_FAIL_IF_PLANNED(fcntl);
  return __real_fcntl(fd, cmd, arg);
}

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  SEAM_FAIL_IF_PLANNED(open);
  return __real_open(path, flags, mode);
}

unsigned __wrap_sleep(unsigned seconds) {
  take(sys_seam::call::sleep);
  if (sleep_log_count < sleep_log_size)
    sleep_log[sleep_log_count++] = seconds;
  return 0;
}

#if defined(__x86_64__)
// Asks the gate, then either returns its -1 or jumps to the real vfork (or
// to fork) with the caller's return address still on top of the stack: the
// call returns straight into the product's frame, in the child and in the
// parent.
asm(R"(
        .text
        .globl  __wrap_vfork
        .type   __wrap_vfork, @function
__wrap_vfork:
        .cfi_startproc
        endbr64
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        call    sys_seam_vfork_gate@PLT
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        testl   %eax, %eax
        jl      1f
        jne     2f
        jmp     __real_vfork@PLT
2:
        jmp     fork@PLT
1:
        ret
        .cfi_endproc
        .size   __wrap_vfork, .-__wrap_vfork
)");
#else
// No jump without assembly: a fork keeps the product's frame intact.
pid_t __wrap_vfork() {
  if (sys_seam_vfork_gate() < 0)
    return -1;
  return fork();
}
#endif

} // extern "C"

namespace sys_seam {

void fail(call which, int error, long nth, long times) {
  plans[static_cast<int>(which)] = plan{0, nth, times, error, 0};
}

void signal_process(call which, int signal_number, long nth) {
  plans[static_cast<int>(which)] = plan{0, nth, 1, 0, signal_number};
}

long calls(call which) { return plans[static_cast<int>(which)].count; }

std::vector<unsigned> sleeps() {
  return std::vector<unsigned>(sleep_log, sleep_log + sleep_log_count);
}

void vfork_is_fork(bool on) { vfork_forks = on; }

void reset() {
  vfork_forks = false;
  for (plan &p : plans)
    p = plan{0, 0, 0, 0, 0};
  sleep_log_count = 0;
}

} // namespace sys_seam
