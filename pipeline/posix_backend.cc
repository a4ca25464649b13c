#include "pipeline/posix_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if VEX_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VEX_HAVE_PROCCTL_PDEATHSIG
#include <sys/procctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

extern char **environ;

namespace {

// One past the highest signal number the host knows.
#if defined(NSIG)
constexpr int signal_limit = NSIG;
#else
constexpr int signal_limit = 65;
#endif

// What a child that cannot run its program sends its parent over the report
// pipe, in one write. The child is made with vfork and shares the parent's
// program image, so `failed_call` names the same static string on both sides
// and the parent hands the address on as its own result.
struct exec_failure_record {
  const char *failed_call; // never null in a record that is sent
  std::int32_t error_number;
  std::int32_t unused;
};
static_assert(sizeof(exec_failure_record) == 16, "the record is 16 bytes on the wire");

// Everything the child needs, prepared by the parent before vfork. The child
// only reads it.
struct child_plan {
  const char *program_name;
  const char *executable;
  char *const *argv;
  char *const *env;
  const char *search_path; // "PATH" to search under PEX_LOOKUP_PATH, else null
  int merge_stderr;
  int in_fd, out_fd, err_fd, extra_fd;
  int report_read_fd, report_write_fd;
  pid_t parent;     // the parent's process id under PEX_END_WITH_PARENT, else 0
  sigset_t handled; // signals the caller has handlers for
  sigset_t mask;    // the caller's signal mask
};

// A pipe whose ends are close-on-exec and 3 or above.
int cloexec_pipe(int fds[2]) {
#if VEX_HAVE_PIPE2
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
#else
  if (pipe(fds) != 0)
    return -1;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) < 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) < 0) {
    int saved_errno = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved_errno;
    return -1;
  }
#endif
  // A failed move has closed its own end already; the other one goes too.
  for (int end = 0; end < 2; ++end) {
    fds[end] = posix_fd_above_standard(fds[end]);
    if (fds[end] < 0) {
      int saved_errno = errno;
      close(fds[1 - end]);
      errno = saved_errno;
      return -1;
    }
  }
  return 0;
}

// --- which signals the caller handles ------------------------------------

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

// The signals for which the caller has installed a handler (neither the
// default nor ignored). Asking each signal in turn costs one system call a
// signal, so the one-read answer is taken where the host has it.
void handled_signals(sigset_t *set) {
#if VEX_HAVE_PROC_SELF_STATUS
  if (handled_signals_from_proc(set))
    return;
#endif
  sigemptyset(set);
  for (int sig = 1; sig < signal_limit; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN)
      sigaddset(set, sig);
  }
}

// --- the child ------------------------------------------------------------

// Asks the system to send this process SIGTERM when its parent ends. The one
// host-specific call of the child; a host without such a request skips it.
void request_end_with_parent() {
#if VEX_HAVE_PR_SET_PDEATHSIG
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif VEX_HAVE_PROCCTL_PDEATHSIG
  int signal_number = SIGTERM;
  procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#endif
}

// Writes `text` to descriptor 2 with one unbuffered write; true if it failed.
bool child_put(const char *text) { return write(2, text, std::strlen(text)) < 0; }

// Ends the child after the call `call` failed with `error`: the record goes
// to the parent when the report pipe takes it whole, otherwise the message
// goes to whatever descriptor 2 is now. Same rules as child_exec below.
[[noreturn]] __attribute__((noinline)) void child_fail(const child_plan &plan, const char *call,
                                                       int error) {
  exec_failure_record record;
  record.failed_call = call;
  record.error_number = error;
  record.unused = 0;
  if (plan.report_write_fd >= 0 &&
      write(plan.report_write_fd, &record, sizeof record) == sizeof record)
    _exit(-1);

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
  _exit(failed ? -2 : -1);
}

// Runs `file` from the directories of `search_path` in turn, each exactly as
// execv would, and returns the errno to report when none ran. A file the
// system refuses to execute ends the search: it is reported, never handed
// to a shell. Missing candidates are passed over; a candidate that exists
// but may not be run is reported only when no later one runs.
int exec_along_path(const char *file, char *const *argv, const char *search_path) {
  if (*file == '\0')
    return ENOENT;
  if (std::strchr(file, '/') != nullptr) {
    execv(file, argv);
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
      execv(path, argv);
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

// The child's side of spawn_child, between vfork and exec.
//
// The child borrows the parent's memory and stack while the parent is
// suspended, so this function must: read only the plan prepared before
// vfork; call nothing but sigaction, sigprocmask, the parent-death request,
// getppid, close, dup2, execv, write, strlen/strchr/memcpy, error_text and
// _exit; allocate nothing, touch no stream and no object with a destructor;
// never return (returning would unwind a frame the parent still needs). The
// only shared state it changes is `environ`, which the parent puts back.
//
// Every signal is blocked on entry. The caller's handlers go back to the
// default before anything else, since they would run on the parent's data;
// the caller's mask comes back only right before the exec, which inherits it.
[[noreturn]] __attribute__((noinline)) void child_exec(const child_plan &plan) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < signal_limit; ++sig)
    if (sigismember(&plan.handled, sig) == 1)
      sigaction(sig, &default_action, nullptr);

  // A parent that died before the request took effect would never send the
  // signal: it shows as a new parent, and the child ends at once.
  if (plan.parent != 0) {
    request_end_with_parent();
    if (getppid() != plan.parent)
      _exit(-1);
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

  if (plan.env != nullptr)
    environ = const_cast<char **>(plan.env);
  sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  if (plan.search_path != nullptr)
    child_fail(plan, "execvp", exec_along_path(plan.executable, plan.argv, plan.search_path));
  execv(plan.executable, plan.argv);
  child_fail(plan, "execv", errno);
}

// --- the table's operations ------------------------------------------------

int posix_open_in(pex_pipeline *, const char *name, int) {
  return posix_fd_above_standard(open(name, O_RDONLY | O_CLOEXEC));
}

int posix_open_out(pex_pipeline *, const char *name, int, int append, int no_follow) {
  int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (no_follow ? O_NOFOLLOW : 0);
  return posix_fd_above_standard(open(name, flags, 0666));
}

// The "PATH" the child searches: that of the environment it will run with.
const char *search_path_for(char *const *env) {
  const char *value = nullptr;
  if (env == nullptr) {
    value = std::getenv("PATH");
  } else {
    for (char *const *entry = env; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "PATH=", 5) == 0) {
        value = *entry + 5;
        break;
      }
  }
  return value != nullptr ? value : "/bin:/usr/bin";
}

void wait_ignoring_interrupts(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int posix_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                      int extra_fd, const char **failed_call, int *error_number) {
  // Both ends close on exec: a successful exec closes the child's write end
  // and the parent reads end of file. Without the pipe the child reports an
  // exec failure only through its message and exit status.
  int report[2];
  if (cloexec_pipe(report) != 0)
    report[0] = report[1] = -1;

  child_plan plan;
  plan.program_name = pipeline->program_name;
  plan.executable = executable;
  plan.argv = argv;
  plan.env = env;
  plan.search_path = (stage_flags & PEX_LOOKUP_PATH) != 0 ? search_path_for(env) : nullptr;
  plan.merge_stderr = (stage_flags & PEX_MERGE_STDERR) != 0;
  plan.in_fd = in_fd;
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  plan.extra_fd = extra_fd;
  plan.report_read_fd = report[0];
  plan.report_write_fd = report[1];
  plan.parent = (stage_flags & PEX_END_WITH_PARENT) != 0 ? getpid() : 0;
  char **const saved_environ = environ;

  sigset_t all;
  sigfillset(&all);
  pid_t pid = -1;
  int vfork_errno = 0;
  unsigned interval = 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Blocked only around the vfork itself, not during the sleeps.
    pthread_sigmask(SIG_BLOCK, &all, &plan.mask);
    handled_signals(&plan.handled);
    pid = vfork();
    if (pid == 0)
      child_exec(plan);
    vfork_errno = errno;
    // The child may have pointed environ at `env` in our shared memory.
    environ = saved_environ;
    pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    if (pid >= 0)
      break;
    sleep(interval); // after the last attempt too: 15 seconds in all
    interval *= 2;
  }

  if (pid < 0) {
    if (report[0] >= 0) {
      close(report[0]);
      close(report[1]);
    }
    *failed_call = "vfork";
    *error_number = vfork_errno;
    return -1;
  }

  // vfork resumed us only after the child exec'd or exited, so the pipe
  // already holds all it will ever hold: the read waits at most for the exec
  // to close the child's end, never for the child's program. End of file
  // means the exec worked. The read blocks on purpose: where vfork is a
  // plain fork, a read that did not wait could miss the record. The child
  // sends the record whole or not at all; a short read counts as no report.
  exec_failure_record record;
  record.failed_call = nullptr;
  if (report[0] >= 0) {
    close(report[1]);
    ssize_t got;
    do
      got = read(report[0], &record, sizeof record);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof record))
      record.failed_call = nullptr;
    close(report[0]);
  }

  if (record.failed_call != nullptr) {
    // The child has already ended (with code 255); taking its status now
    // costs nothing and leaves no zombie. Its descriptors stay with the
    // caller, which closes them on its error path.
    wait_ignoring_interrupts(pid);
    *failed_call = record.failed_call;
    *error_number = record.error_number;
    return -1;
  }

  // The child holds its own copies now; ours go, except the inherited ones.
  // The child runs, so the caller must learn its id whatever close says:
  // close releases the descriptor even when it reports an error, and there
  // is nothing left to undo.
  const int handed[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target)
    if (handed[target] != target)
      close(handed[target]);
  return pid;
}

int posix_close_fd(pex_pipeline *, int fd) { return close(fd); }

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
    kill(pid, SIGTERM); // a child that has already ended is unaffected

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

int posix_make_pipe(pex_pipeline *, int fds[2], int) { return cloexec_pipe(fds); }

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

int posix_fd_above_standard(int fd) {
  if (fd < 0 || fd > 2)
    return fd;
#if VEX_HAVE_F_DUPFD_CLOEXEC
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
#else
  int moved = fcntl(fd, F_DUPFD, 3);
  if (moved >= 0 && fcntl(moved, F_SETFD, FD_CLOEXEC) < 0) {
    int saved_errno = errno;
    close(moved);
    errno = saved_errno;
    moved = -1;
  }
#endif
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}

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
