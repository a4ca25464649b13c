// SPDX-License-Identifier: MIT
// The child, from its start to exec, on the parent's memory and the
// starting thread's stack (docs/design.md, "The child between its start and
// exec"). Everything in this file keeps these rules:
// - It calls only what child_posix.symbols lists, each call there with its
//   reason; the build compares the calls of this file's object with that
//   list. A new call goes on that list, with its reason, or not at all.
// - No allocation, lock, stream or object with a destructor, and no buffer
//   beyond a few hundred bytes: a start keeps within the stack that
//   pipeline/pex.h states (the build warns of a frame above 1 KiB, an error
//   in CI).
// - It reads the plan prepared before the start and writes no memory it
//   shares with the parent but the failure record: no static or global
//   variable, not `environ` (the program gets its environment from execve).
// - It never returns: returning would unwind a frame the parent still
//   needs. It ends in execve or _exit.
// After vfork it sets the caller's handlers back to their defaults
// (docs/design.md, "Signals").
#include "pipeline/child_posix_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if VEX_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VEX_HAVE_PROCCTL_PDEATHSIG
#include <sys/procctl.h>
#endif
#if defined(__FreeBSD__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/error_text.h"

namespace {

// One past the highest signal number the host has: FreeBSD's NSIG stops at
// 32, below its real-time signals, which _SIG_MAXSIG (128) covers.
#if defined(_SIG_MAXSIG)
constexpr int signal_limit = _SIG_MAXSIG + 1;
#elif defined(_NSIG)
constexpr int signal_limit = _NSIG;
#elif defined(NSIG)
constexpr int signal_limit = NSIG;
#else
constexpr int signal_limit = 129;
#endif

// The exit codes of a child that did not run its program: it reported the
// failure (or wrote its message), or it could not even write the message.
constexpr int child_exit_failed = 255;
constexpr int child_exit_unreported = 254;

// Writes `text` to descriptor 2 with one unbuffered write; true if it failed.
bool child_put(const char *text) { return write(2, text, std::strlen(text)) < 0; }

// Ends the child after the call `call` failed with `error`. The record goes
// to the parent; only where the pipe cannot take it whole does the child
// write the message to whatever its descriptor 2 is now.
[[noreturn]] [[gnu::noinline]] void child_fail(const child_plan &plan, const char *call,
                                               int error) {
  if (plan.report != nullptr) {
    // The parent reads the record once this child has ended, from the same
    // memory; volatile keeps the stores from being dropped before _exit.
    volatile exec_failure_record *record = plan.report;
    record->error_number = error;
    record->failed_call = call;
    _exit(child_exit_failed);
  }
  exec_failure_record record = {call, error, 0};
  if (plan.report_write_fd >= 0 &&
      write(plan.report_write_fd, &record, sizeof record) == sizeof record)
    _exit(child_exit_failed);

  // Eight separate writes, so that nothing needs a buffer but the one for
  // an error number the host has no text for. A pipeline always has a
  // program name; a null one is printed as nothing rather than read.
  char text[error_text_size];
  bool failed = child_put(plan.program_name ? plan.program_name : "");
  failed |= child_put(": error trying to exec '");
  failed |= child_put(plan.executable);
  failed |= child_put("': ");
  failed |= child_put(call);
  failed |= child_put(": ");
  failed |= child_put(error_text_into(error, text));
  failed |= child_put("\n");
  _exit(failed ? child_exit_unreported : child_exit_failed);
}

#if VEX_HAVE_PROC_SELF_STATUS
int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Linux tells which signals have handlers in one file: the "SigCgt:" line
// of /proc/self/status, a hexadecimal mask with bit n-1 for signal n. The
// file is read in small pieces and scanned as it comes, so that the child
// needs no buffer for the whole of it, and only up to the end of that line.
// False when the file cannot be read or has no such line (no /proc in a
// chroot, say).
bool handled_signals_from_proc(sigset_t *set) {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  static constexpr char key[] = "\nSigCgt:";
  constexpr int key_length = sizeof key - 1;
  int matched = 1; // the file's start counts as the end of a line
  unsigned long long mask = 0;
  int digits = 0;
  bool complete = false;
  char piece[256];
  for (bool scanning = true; scanning;) {
    ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    for (ssize_t i = 0; i < got && scanning; ++i) {
      const char c = piece[i];
      if (matched < key_length) {
        matched = c == key[matched] ? matched + 1 : (c == '\n' ? 1 : 0);
      } else if (int value = hex_digit(c); value >= 0) {
        mask = mask << 4 | static_cast<unsigned long long>(value);
        ++digits;
      } else if (!(digits == 0 && (c == ' ' || c == '\t'))) {
        complete = c == '\n' && digits > 0 && digits <= 16;
        scanning = false;
      }
    }
  }
  close(fd);
  if (!complete)
    return false;
  sigemptyset(set);
  for (int sig = 1; sig <= 64 && sig < signal_limit; ++sig)
    if ((mask >> (sig - 1)) & 1)
      sigaddset(set, sig); // refused for numbers the C library keeps for itself
  return true;
}
#endif

// The handler table and the mask of the child. FreeBSD's C library sends
// sigaction and the mask calls through its threads library once that is
// loaded, which keeps a table of its own in the process's memory, the
// parent's here, and locks it: there the child makes the system calls
// itself. Elsewhere the C library's calls are the system calls.
#if defined(__FreeBSD__)
int read_action(int sig, struct sigaction *action) {
  return static_cast<int>(syscall(SYS_sigaction, sig, nullptr, action));
}
void set_action(int sig, const struct sigaction &action) {
  syscall(SYS_sigaction, sig, &action, nullptr);
}
void set_mask(const sigset_t &mask) { syscall(SYS_sigprocmask, SIG_SETMASK, &mask, nullptr); }
#else
int read_action(int sig, struct sigaction *action) { return sigaction(sig, nullptr, action); }
void set_action(int sig, const struct sigaction &action) { sigaction(sig, &action, nullptr); }
void set_mask(const sigset_t &mask) { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
#endif

// Sets every signal that has a handler back to its default; ignored signals
// stay ignored. Asking each signal in turn costs one system call a signal,
// so the one-read answer is taken where the host has it.
void reset_handled_signals() {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
#if VEX_HAVE_PROC_SELF_STATUS
  sigset_t handled;
  if (handled_signals_from_proc(&handled)) {
    for (int sig = 1; sig < signal_limit; ++sig)
      if (sigismember(&handled, sig) == 1)
        set_action(sig, default_action);
    return;
  }
#endif
  for (int sig = 1; sig < signal_limit; ++sig) {
    struct sigaction action;
    if (read_action(sig, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN)
      set_action(sig, default_action);
  }
}

// Asks the system to send this process a signal when its parent ends: the one
// host-specific call of the child; a host without such a request skips it.
// The signal is SIGTERM, so that the program may clean up, unless the program
// starts with SIGTERM blocked (by `mask`) or ignored, where SIGTERM would
// never end it: then SIGKILL, which nothing can block or ignore.
void request_end_with_parent(const sigset_t &mask) {
  int signal_number = SIGTERM;
  struct sigaction current;
  if (sigismember(&mask, SIGTERM) == 1 ||
      (read_action(SIGTERM, &current) == 0 && current.sa_handler == SIG_IGN))
    signal_number = SIGKILL;
#if VEX_HAVE_PR_SET_PDEATHSIG
  prctl(PR_SET_PDEATHSIG, signal_number);
#elif VEX_HAVE_PROCCTL_PDEATHSIG
  procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#else
  (void)signal_number;
#endif
}

// Runs each of `candidates` in turn, exactly as execve would, and returns
// the errno to report when none ran. A file the system refuses to execute
// ends the search: it is reported, never handed to a shell. Missing
// candidates are passed over; a candidate that exists but may not be run is
// reported only when no later one runs. No candidate at all (an empty name)
// is ENOENT.
int exec_candidates(const char *const *candidates, char *const *argv, char *const *env) {
  int result = ENOENT;
  bool denied = false;
  for (const char *const *path = candidates; *path != nullptr; ++path) {
    execve(*path, argv, env);
    result = errno;
    if (result == EACCES)
      denied = true;
    else if (result != ENOENT && result != ENOTDIR && result != ESTALE &&
             result != ENAMETOOLONG && result != ELOOP)
      return result; // ENOEXEC among them
  }
  return denied ? EACCES : result;
}

// The child's marks in the record in the parent's memory (volatile keeps
// each store, whatever follows it): it has begun, and, later, it has reached
// its exec, so that a failure from then on is the exec's own (reported by
// child_fail) or the program's.
void mark_began(const child_plan &plan) {
  if (plan.report != nullptr) {
    volatile exec_failure_record *record = plan.report;
    record->child_began = 1;
  }
}

void mark_reached_exec(const child_plan &plan) {
  if (plan.report != nullptr) {
    volatile exec_failure_record *record = plan.report;
    record->failed_call = nullptr;
  }
}

} // namespace

void posix_child_exec(const child_plan &plan) {
  mark_began(plan);
  if (!plan.handlers_cleared)
    reset_handled_signals();

  // A parent that died before the request took effect would never send the
  // signal: it shows as a new parent, and the child ends at once. A parent
  // outside the child's pid namespace shows as 0, whether it lives or not:
  // the child cannot tell, and runs.
  if (plan.parent != 0) {
    request_end_with_parent(plan.mask);
    pid_t parent = getppid();
    if (parent != 0 && parent != plan.parent)
      _exit(child_exit_failed);
  }

  if (plan.report_read_fd >= 0)
    close(plan.report_read_fd);

  // Descriptors 0, 1 and 2 passed as themselves are inherited untouched. The
  // others are installed first and closed after, so that one descriptor
  // given for two streams is installed for both.
  const int wanted[3] = {plan.in_fd, plan.out_fd, plan.err_fd};
  for (int target = 0; target < 3; ++target)
    if (wanted[target] != target && dup2(wanted[target], target) < 0)
      child_fail(plan, "dup2", errno);
  for (int target = 0; target < 3; ++target) {
    int fd = wanted[target];
    if (fd > 2 && !handed_before(wanted, target) && close(fd) < 0)
      child_fail(plan, "close", errno);
  }
  if (plan.output_read_fd >= 0 && close(plan.output_read_fd) < 0)
    child_fail(plan, "close", errno);
  // After err_fd was installed, so the merge wins over an error file.
  if (plan.merge_stderr && dup2(1, 2) < 0)
    child_fail(plan, "dup2", errno);

  if (!plan.handlers_cleared)
    set_mask(plan.mask);
  mark_reached_exec(plan);
  if (plan.candidates != nullptr)
    child_fail(plan, plan.exec_call, exec_candidates(plan.candidates, plan.argv, plan.env));
  execve(plan.executable, plan.argv, plan.env);
  child_fail(plan, plan.exec_call, errno);
}

void posix_child_entry(const void *plan) {
  posix_child_exec(*static_cast<const child_plan *>(plan));
}
