// SPDX-License-Identifier: MIT
#include "pipeline/posix_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if VEX_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VEX_HAVE_PROCCTL_PDEATHSIG
#include <sys/procctl.h>
#endif
#if VEX_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "pipeline/clone_child.h"
#include "pipeline/fd.h"
#include "support/error_text.h"

extern char **environ;

#ifndef VEX_VFORK_SHARES_MEMORY
#define VEX_VFORK_SHARES_MEMORY 0
#endif

namespace {

// Where vfork lends the child the parent's memory and suspends the parent
// until the child has exec'd or exited (Linux, FreeBSD: a configure-time
// check says so), the child leaves its failure record in the parent's
// memory. Elsewhere vfork may be a plain fork, and the record travels over a
// pipe.
constexpr bool vfork_shares_memory = VEX_VFORK_SHARES_MEMORY != 0;

// One past the highest signal number the host knows.
#if defined(NSIG)
constexpr int signal_limit = NSIG;
#else
constexpr int signal_limit = 65;
#endif

// The exit codes of a child that did not run its program: it reported the
// failure (or wrote its message), or it could not even write the message.
constexpr int child_exit_failed = 255;
constexpr int child_exit_unreported = 254;

// What a child that cannot run its program hands its parent: the name of the
// failed call, a static string whose address means the same on both sides
// (the child runs the parent's program image until it execs), and its error
// number. Over the pipe it is sent whole, in one write.
struct exec_failure_record {
  const char *failed_call; // null: no failure reported
  std::int32_t error_number;
  std::int32_t unused;
};
static_assert(sizeof(exec_failure_record) == 16, "the record is 16 bytes on the wire");

// Everything the child needs, prepared by the parent before vfork. The child
// only reads it, apart from the record that `report` points to.
struct child_plan {
  const char *program_name;
  const char *executable;
  char *const *argv;
  char *const *env;        // the stage's vector, or the process's own as vfork found it
  const char *search_path; // "PATH" to search under PEX_LOOKUP_PATH, else null
  bool merge_stderr;
  int in_fd, out_fd, err_fd, extra_fd;
  pid_t parent;  // the parent's process id under PEX_END_WITH_PARENT, else 0
  sigset_t mask; // the caller's signal mask, which the program inherits
  bool handlers_cleared; // the kernel set every handler back (clone3)
  exec_failure_record *report; // in the parent's memory, where vfork shares it
  int report_read_fd, report_write_fd; // the report pipe elsewhere, or -1
};

// --- the child ------------------------------------------------------------
//
// Between its start and exec the child borrows the parent's memory, while
// the calling thread is suspended and the caller's other threads run on.
// Made by vfork, it runs on that thread's stack; made by clone3 (Linux 5.5
// and later on x86-64), on a stack of its own in the parent's frame. So the
// child:
// - calls nothing but sigaction, pthread_sigmask, sigismember, the
//   parent-death request (prctl or procctl), getppid, open, read, close,
//   dup2, execve, write, _exit, the string functions strlen, strchr, strstr
//   and memcpy, and error_text: no allocation, no lock, no stream, no object
//   with a destructor;
// - reads only the plan prepared before the start, and writes no memory it
//   shares with the parent but the failure record: not `environ` (the
//   program gets its environment from execve), not errno of another thread;
// - never returns: returning would unwind a frame the parent still needs.
//   It ends in execve or _exit.
// Every signal is blocked from before the start. The signals the caller
// handles go back to their defaults (clone3 has the kernel do it; after
// vfork the child does it in its own copy of the handler table), and the
// caller's mask comes back only right before execve, so that no handler of
// the caller ever runs on the parent's memory.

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

  // Eight separate writes, so that nothing needs a buffer. A pipeline always
  // has a program name; a null one is printed as nothing rather than read.
  bool failed = child_put(plan.program_name ? plan.program_name : "");
  failed |= child_put(": error trying to exec '");
  failed |= child_put(plan.executable);
  failed |= child_put("': ");
  failed |= child_put(call);
  failed |= child_put(": ");
  failed |= child_put(error_text(error));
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

// Linux tells in one read which signals have handlers: the "SigCgt:" line of
// /proc/self/status, a hexadecimal mask with bit n-1 for signal n. False
// when the file cannot be read or the line is not within its first 4 KiB
// (no /proc in a chroot, say, or a very long list of groups before it).
bool handled_signals_from_proc(sigset_t *set) {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // The line wanted is whole once a newline follows it; the system hands the
  // file over in one read as a rule, so the end of the file is not waited
  // for.
  char buffer[4096];
  std::size_t length = 0;
  const char *line = nullptr;
  while (length < sizeof buffer - 1) {
    ssize_t got = read(fd, buffer + length, sizeof buffer - 1 - length);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    length += static_cast<std::size_t>(got);
    buffer[length] = '\0';
    line = std::strstr(buffer, "\nSigCgt:");
    if (line != nullptr && std::strchr(line + 1, '\n') != nullptr)
      break;
    line = nullptr;
  }
  close(fd);
  if (line == nullptr)
    return false;
  const char *digit = line + 8;
  while (*digit == ' ' || *digit == '\t')
    ++digit;
  std::uint64_t mask = 0;
  int digits = 0;
  for (int value; (value = hex_digit(*digit)) >= 0; ++digit, ++digits)
    mask = mask << 4 | static_cast<std::uint64_t>(value);
  if (digits == 0 || digits > 16 || *digit != '\n')
    return false;
  sigemptyset(set);
  for (int sig = 1; sig <= 64 && sig < signal_limit; ++sig)
    if ((mask >> (sig - 1)) & 1)
      sigaddset(set, sig); // refused for numbers the C library keeps for itself
  return true;
}
#endif

// Sets every signal that has a handler back to its default. Ignored signals
// stay ignored, as exec would keep them. Asking each signal in turn costs one
// system call a signal, so the one-read answer is taken where the host has
// it.
void reset_handled_signals() {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigset_t handled;
#if VEX_HAVE_PROC_SELF_STATUS
  if (handled_signals_from_proc(&handled)) {
    for (int sig = 1; sig < signal_limit; ++sig)
      if (sigismember(&handled, sig) == 1)
        sigaction(sig, &default_action, nullptr);
    return;
  }
#endif
  for (int sig = 1; sig < signal_limit; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN)
      sigaction(sig, &default_action, nullptr);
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
      (sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_IGN))
    signal_number = SIGKILL;
#if VEX_HAVE_PR_SET_PDEATHSIG
  prctl(PR_SET_PDEATHSIG, signal_number);
#elif VEX_HAVE_PROCCTL_PDEATHSIG
  procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#else
  (void)signal_number;
#endif
}

// Runs `file` from the directories of `search_path` in turn, each exactly as
// execve would, and returns the errno to report when none ran. A file the
// system refuses to execute ends the search: it is reported, never handed
// to a shell. Missing candidates are passed over; a candidate that exists
// but may not be run is reported only when no later one runs.
int exec_along_path(const char *file, char *const *argv, char *const *env,
                    const char *search_path) {
  if (*file == '\0')
    return ENOENT;
  if (std::strchr(file, '/') != nullptr) {
    execve(file, argv, env);
    return errno;
  }
  const std::size_t file_length = std::strlen(file);
  char candidate[PATH_MAX];
  int result = ENOENT;
  bool denied = false;
  const char *dir = search_path;
  for (;;) {
    const char *end = std::strchr(dir, ':');
    std::size_t dir_length = end ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
    // An empty element is the working directory: the bare name.
    const char *path = file;
    if (dir_length > 0) {
      if (dir_length + 1 + file_length + 1 > sizeof candidate) {
        result = ENAMETOOLONG;
        path = nullptr;
      } else {
        std::memcpy(candidate, dir, dir_length);
        candidate[dir_length] = '/';
        std::memcpy(candidate + dir_length + 1, file, file_length + 1);
        path = candidate;
      }
    }
    if (path != nullptr) {
      execve(path, argv, env);
      result = errno;
      if (result == EACCES)
        denied = true;
      else if (result != ENOENT && result != ENOTDIR && result != ESTALE &&
               result != ENAMETOOLONG && result != ELOOP)
        return result; // ENOEXEC among them
    }
    if (end == nullptr)
      break;
    dir = end + 1;
  }
  return denied ? EACCES : result;
}

// The child's side of spawn_child, between vfork and exec. The rules it
// keeps are listed above child_put.
[[noreturn]] [[gnu::noinline]] void child_exec(const child_plan &plan) {
  if (!plan.handlers_cleared)
    reset_handled_signals();

  // A parent that died before the request took effect would never send the
  // signal: it shows as a new parent, and the child ends at once.
  if (plan.parent != 0) {
    request_end_with_parent(plan.mask);
    if (getppid() != plan.parent)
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
    bool earlier = (target > 0 && fd == wanted[0]) || (target > 1 && fd == wanted[1]);
    if (fd > 2 && !earlier && close(fd) < 0)
      child_fail(plan, "close", errno);
  }
  // The read end of this stage's own output pipe: kept open here, the next
  // stage would never see end of file.
  if (plan.extra_fd >= 0 && close(plan.extra_fd) < 0)
    child_fail(plan, "close", errno);
  // After err_fd was installed, so the merge wins over an error file.
  if (plan.merge_stderr && dup2(1, 2) < 0)
    child_fail(plan, "dup2", errno);

  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  if (plan.search_path != nullptr)
    child_fail(plan, "execvp",
               exec_along_path(plan.executable, plan.argv, plan.env, plan.search_path));
  execve(plan.executable, plan.argv, plan.env);
  child_fail(plan, "execv", errno);
}

// --- the parent -----------------------------------------------------------

// The "PATH" the child searches: that of the environment it will run with,
// or "/bin:/usr/bin" when that has none.
const char *search_path_in(char *const *env) {
  for (char *const *entry = env; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) == 0)
      return *entry + 5;
  return "/bin:/usr/bin";
}

// Blocks every signal in the calling thread and keeps its mask in `saved`:
// from here until the child has exec'd, no handler may run, neither in the
// parent's thread nor in the child on the parent's memory.
void block_signals_for_vfork(sigset_t *saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, saved);
}

// Gives the calling thread its mask back once vfork has returned.
void restore_signals_after_vfork(const sigset_t &saved) {
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The one vfork, alone in a function that is never inlined. The child runs
// on this frame and the ones it calls below it, and never returns from it,
// so no variable of the caller's frame can be overwritten by the child while
// the parent waits to resume.
[[gnu::noinline]] pid_t vfork_once(child_plan &plan) {
  plan.handlers_cleared = false;
  pid_t pid = vfork();
  if (pid == 0)
    child_exec(plan);
  return pid;
}

#if VEX_HAVE_CLONE_CHILD
// The child's stack under clone3, taken from the calling thread's stack. The
// child needs at most about 4.5 KiB: its largest frame is the PATH search's
// buffer of PATH_MAX bytes, the handlers need no reading here, and with
// every handler at its default no signal frame is ever pushed. Twice that,
// and no more: every page of it is a page the caller's stack may have to
// grow by, for callers whose threads have small stacks and for the
// programs, whose start-up pays for each page touched. A child that ran
// past its bottom would write over the parent's frames below it.
constexpr std::size_t clone_stack_size = 8 * 1024;

[[noreturn]] void clone_entry(const void *plan) {
  child_exec(*static_cast<const child_plan *>(plan));
}

// The child by clone3, on a stack in this frame, which lives until the
// child has exec'd or exited. -1 with errno set; ENOSYS, EINVAL or EPERM
// when the kernel refuses it.
[[gnu::noinline]] pid_t clone_once(child_plan &plan) {
  alignas(16) char stack[clone_stack_size];
  plan.handlers_cleared = true;
  return static_cast<pid_t>(posix_clone_child(stack, sizeof stack, clone_entry, &plan));
}
#endif

// One attempt at a child: clone3 where the host has it, so that the kernel
// clears the caller's handlers in the child, and vfork where it has not or
// the kernel refuses clone3. -1 with errno set.
pid_t create_child(child_plan &plan) {
#if VEX_HAVE_CLONE_CHILD
  pid_t pid = clone_once(plan);
  if (pid >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM))
    return pid;
#endif
  return vfork_once(plan);
}

// Starts the child, retrying a failed start after 1, 2, 4 and 8 seconds: four
// attempts, with a sleep after the last one too. The id, or -1 with errno
// set from the last attempt. Signals are blocked around each attempt only,
// not during the sleeps.
pid_t start_child(child_plan &plan) {
  int error = 0;
  unsigned interval = 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    block_signals_for_vfork(&plan.mask);
    pid_t pid = create_child(plan);
    error = errno;
    restore_signals_after_vfork(plan.mask);
    if (pid >= 0)
      return pid;
    sleep(interval);
    interval *= 2;
  }
  errno = error;
  return -1;
}

// Where the record comes over the report pipe: reads it once the child has
// exec'd or exited. vfork resumes the parent only then, so the pipe already
// holds all it ever will: the read waits for the exec to close the child's
// end, never for the child's program. Where vfork is a plain fork it blocks
// on purpose, or it could miss the record. A process that another thread
// forks meanwhile inherits the write end and keeps it until it execs or
// exits, and the read waits for that too: the one hazard of the pipe, which
// is why it is used only where vfork shares no memory. The child sends the
// record whole or not at all; anything else counts as no report.
void read_report(int read_fd, exec_failure_record *record) {
  ssize_t got;
  do
    got = read(read_fd, record, sizeof *record);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof *record))
    record->failed_call = nullptr;
}

void wait_ignoring_interrupts(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// --- the table's operations ------------------------------------------------

int posix_open_in(pex_pipeline *, const char *name, int) {
  return fd_open(name, O_RDONLY, 0);
}

int posix_open_out(pex_pipeline *, const char *name, int, int append, int no_follow) {
  return fd_open(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) |
                           (no_follow ? O_NOFOLLOW : 0),
                 0666);
}

// Everything the child will need, prepared before vfork. `record` receives
// the child's failure where vfork shares memory; elsewhere the plan holds a
// report pipe, or none when no pipe can be made (the child then reports an
// exec failure only through its message and exit status).
child_plan plan_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, const int handed[3], int extra_fd,
                      exec_failure_record *record) {
  child_plan plan;
  plan.program_name = pipeline->program_name;
  plan.executable = executable;
  plan.argv = argv;
  plan.env = env != nullptr ? env : environ;
  plan.search_path = (stage_flags & PEX_LOOKUP_PATH) != 0 ? search_path_in(plan.env) : nullptr;
  plan.merge_stderr = (stage_flags & PEX_MERGE_STDERR) != 0;
  plan.in_fd = handed[0];
  plan.out_fd = handed[1];
  plan.err_fd = handed[2];
  plan.extra_fd = extra_fd;
  plan.parent = (stage_flags & PEX_END_WITH_PARENT) != 0 ? getpid() : 0;
  plan.handlers_cleared = false;
  plan.report = vfork_shares_memory ? record : nullptr;
  int report[2] = {-1, -1};
  if (!vfork_shares_memory && fd_pipe(report) != 0)
    report[0] = report[1] = -1;
  plan.report_read_fd = report[0];
  plan.report_write_fd = report[1];
  return plan;
}

void close_report_pipe(const child_plan &plan) {
  if (plan.report_read_fd >= 0) {
    close(plan.report_read_fd);
    close(plan.report_write_fd);
  }
}

int posix_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                      int extra_fd, const char **failed_call, int *error_number) {
  const int handed[3] = {in_fd, out_fd, err_fd};
  exec_failure_record record = {nullptr, 0, 0};
  child_plan plan =
      plan_child(pipeline, stage_flags, executable, argv, env, handed, extra_fd, &record);

  pid_t pid = start_child(plan);
  if (pid < 0) {
    int vfork_errno = errno;
    close_report_pipe(plan);
    *failed_call = "vfork";
    *error_number = vfork_errno;
    return -1;
  }
  if (plan.report_read_fd >= 0) {
    close(plan.report_write_fd);
    read_report(plan.report_read_fd, &record);
    close(plan.report_read_fd);
  }

  if (record.failed_call != nullptr) {
    // The child has already ended; taking its status now costs nothing and
    // leaves no zombie. Its descriptors stay with the caller, which closes
    // them on its error path.
    wait_ignoring_interrupts(pid);
    *failed_call = record.failed_call;
    *error_number = record.error_number;
    return -1;
  }

  // The child holds its own copies now; ours go, except the inherited ones.
  // The child runs, so the caller must learn its id whatever close says:
  // close releases the descriptor even when it reports an error, and there
  // is nothing left to undo.
  for (int target = 0; target < 3; ++target)
    if (handed[target] != target)
      close(handed[target]);
  return pid;
}

int posix_close_fd(pex_pipeline *, int fd) { return close(fd); }

// Milliseconds from now until `deadline` on the monotonic clock; 0 once it
// has passed.
int remaining_ms(const timespec &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                 (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<int>(ms) : 0;
}

#if VEX_HAVE_PIDFD_OPEN
// Waits up to `ms` for the child to end, on a descriptor that becomes
// readable when it does: 1 ended, 0 still running, -1 when the host cannot
// give such a descriptor (a kernel before 5.3).
int await_end_on_pidfd(pid_t pid, const timespec &deadline) {
  int pidfd = fd_above_standard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd < 0)
    return -1;
  pollfd entry = {pidfd, POLLIN, 0};
  int ready;
  do
    ready = poll(&entry, 1, remaining_ms(deadline));
  while (ready < 0 && errno == EINTR);
  close(pidfd);
  return ready > 0 ? 1 : 0;
}
#endif

// Whether the child ends before `deadline`. The child is not reaped: the
// wait that follows takes its status. Without an event to wait on, it looks
// at doubling intervals from 1 ms.
bool await_end(pid_t pid, const timespec &deadline) {
#if VEX_HAVE_PIDFD_OPEN
  int ended = await_end_on_pidfd(pid, deadline);
  if (ended >= 0)
    return ended == 1;
#endif
  long interval_ns = 1000000;
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    int left = remaining_ms(deadline);
    if (left == 0)
      return false;
    if (interval_ns > left * 1000000L)
      interval_ns = left * 1000000L;
    timespec pause = {0, interval_ns};
    nanosleep(&pause, nullptr);
    if (interval_ns < 256000000L)
      interval_ns *= 2;
  }
}

// Asks the child to end with SIGTERM and gives it pex_release_grace_ms to do
// so; then SIGKILL, which it can neither block nor ignore. Either way the
// wait that follows returns promptly.
void terminate_child(pid_t pid) {
  if (kill(pid, SIGTERM) != 0)
    return; // already reaped: nothing to end
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += pex_release_grace_ms / 1000;
  deadline.tv_nsec += (pex_release_grace_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (!await_end(pid, deadline))
    kill(pid, SIGKILL);
}

int posix_wait_child(pex_pipeline *, int pid, int *status, pex_stage_times *times,
                     int terminate_first, const char **failed_call, int *error_number) {
  // A process id of 0 or below names a group or every process: kill would
  // signal all of them and the wait would take any child. Neither is a
  // child of this pipeline, so it is refused as one that is not ours.
  if (pid <= 0) {
    *failed_call = "wait";
    *error_number = ECHILD;
    return -1;
  }
  if (terminate_first)
    terminate_child(pid);

  // A signal handled by the caller interrupts the wait; the child is still
  // there to be waited for, so the wait goes on.
  pid_t result;
  if (times != nullptr) {
    rusage usage;
    do
      result = wait4(pid, status, 0, &usage);
    while (result < 0 && errno == EINTR);
    if (result >= 0) {
      times->user_seconds = usage.ru_utime.tv_sec;
      times->user_microseconds = usage.ru_utime.tv_usec;
      times->system_seconds = usage.ru_stime.tv_sec;
      times->system_microseconds = usage.ru_stime.tv_usec;
    }
  } else {
    do
      result = waitpid(pid, status, 0);
    while (result < 0 && errno == EINTR);
  }
  if (result < 0) {
    *failed_call = "wait";
    *error_number = errno;
    return -1;
  }
  return 0;
}

int posix_make_pipe(pex_pipeline *, int fds[2], int) { return fd_pipe(fds); }

FILE *posix_stream_from_fd(pex_pipeline *, int fd, int) { return fdopen(fd, "r"); }

FILE *posix_stream_to_fd(pex_pipeline *, int fd, int) {
  // Close-on-exec first, so that no child started later holds the write end
  // open and keeps its reader from seeing end of file.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
    return nullptr;
  return fdopen(fd, "w");
}

void posix_finish(pex_pipeline *) {}

} // namespace

constinit const pex_backend posix_backend = {
    .open_in = posix_open_in,
    .open_out = posix_open_out,
    .spawn_child = posix_spawn_child,
    .close_fd = posix_close_fd,
    .wait_child = posix_wait_child,
    .make_pipe = posix_make_pipe,
    .stream_from_fd = posix_stream_from_fd,
    .stream_to_fd = posix_stream_to_fd,
    .finish = posix_finish,
};
