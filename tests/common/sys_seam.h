// SPDX-License-Identifier: MIT
#pragma once
// A seam on the system calls the product makes, for the tests, made with the
// linker's --wrap like the allocation seam: only calls from objects linked
// into the test executable pass through it, and the product carries no hook.
// Link a test with vex_wrap_sys(target) in CMake to get it.
//
// Each wrapped call is counted, and a plan can make the Nth call from now on
// (and as many after it as asked) fail with a chosen errno instead of
// reaching the system. sleep is never carried out: its argument is recorded
// and it returns 0 at once, so retry loops run without waiting.
//
// clone: the product's clone3 start (linux_clone_child), where it has one.
// pidfd_open, pidfd_signal, pidfd_wait: its process-descriptor calls
// (linux_pidfd_*), where it has them.
// A plan for `clone` makes it fail alone (ENOSYS: the product falls back to
// vfork); a plan for `vfork` makes whichever start comes first fail, clone3
// or vfork, and counts both: `vfork` stands for "a child is made".
//
// vfork: between vfork and exec the child runs in this process's memory
// while the parent is suspended, and every wrapper also runs there. So the
// wrappers only bump a counter and set errno (both async-signal-safe); the
// child's calls are counted in the same counters as the parent's, in the
// order in which they happen. The vfork wrapper itself must not call the real
// vfork from a frame of its own: the child would return through that frame
// and wreck it for the parent. On x86-64 it is a few instructions of assembly
// that ask the plan and then jump (not call) to the real vfork, so the
// product's own frame is the one vfork returns to, twice. Elsewhere it falls
// back to fork when not failing; the child's calls then count only in the
// child, and a test that counts across the child does not hold there.

#include <vector>

namespace sys_seam {

enum class call {
  access,
  clone,
  close,
  dup2,
  execve,
  fcntl,
  kill,
  mkostemps,
  open,
  pidfd_open,
  pidfd_signal,
  pidfd_wait,
  pipe,
  pipe2,
  sleep,
  vfork,
  wait4,
  waitpid,
};

// The `nth` call of `which` from now on (1: the next one) and the `times - 1`
// calls after it fail with `error`; `times` -1 makes every call from the nth
// on fail. Counting starts afresh.
void fail(call which, int error, long nth = 1, long times = 1);

// The `nth` call of `which` from now on sends `signal_number` to the process
// that makes it, then goes on as usual: a start's child that makes it ends
// before its exec (once the signal is unblocked, after vfork).
void signal_process(call which, int signal_number, long nth = 1);

// Makes every vfork from now on a fork, as valgrind or an emulator makes it:
// the child runs on a copy of this process's memory.
void vfork_is_fork(bool on);

// Every call of `which` from now on fails with `error`.
inline void fail_always(call which, int error) { fail(which, error, 1, -1); }

// Calls of `which` since the last reset (or fail of the same call).
long calls(call which);

// The arguments of the sleeps since the last reset, in order.
std::vector<unsigned> sleeps();

// Clears every plan, count and record.
void reset();

// reset() on entry and on exit.
class Scope {
public:
  Scope() { reset(); }
  ~Scope() { reset(); }
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

} // namespace sys_seam
