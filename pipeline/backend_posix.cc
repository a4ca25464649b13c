// SPDX-License-Identifier: MIT
#include "pipeline/posix_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/calls_linux_internal.h"
#include "pipeline/child_posix_internal.h"
#include "pipeline/fd_internal.h"
#include "pipeline/pex_internal.h"
#include "support/alloc.h"

extern char **environ;

#ifndef VEX_VFORK_SHARES_MEMORY
#define VEX_VFORK_SHARES_MEMORY 0
#endif
#ifndef VEX_HAVE_PIDFD
#define VEX_HAVE_PIDFD 0
#endif

namespace {

// Whether the child leaves its failure record in the parent's memory rather
// than sending it over a pipe: where vfork shares memory (docs/design.md).
// clone3 is built only there, and a start it refuses falls back to vfork.
constexpr bool report_in_parent_memory = VEX_VFORK_SHARES_MEMORY != 0;

// A child this backend started and nobody has waited for yet, with the
// process descriptor that names it where the host gives one (-1 elsewhere).
struct held_child {
  pid_t pid;
  int pidfd;
};

// What a pipeline's backend_data points at, made by its first start.
struct held_children {
  int count;
  held_child *entries;
};

// --- starting a child ------------------------------------------------------

// The "PATH" the child searches: that of the environment it will run with,
// or "/bin:/usr/bin" when that has none.
const char *search_path_in(char *const *env) {
  for (char *const *entry = env; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) == 0)
      return *entry + 5;
  return "/bin:/usr/bin";
}

// The paths a child looking `file` up along `search_path` tries, in order:
// `file` joined to each directory (an empty one is the working directory,
// where the bare name is tried). One block, freed with std::free. Made
// before the start, so that the child builds no path on its stack.
const char **lookup_candidates(const char *file, const char *search_path) {
  std::size_t count = *file != '\0' ? 1 : 0; // an empty name is found nowhere
  for (const char *c = search_path; count > 0 && *c != '\0'; ++c)
    count += *c == ':' ? 1 : 0;
  const std::size_t file_size = std::strlen(file) + 1;
  auto *block = static_cast<char *>(checked_alloc(
      (count + 1) * sizeof(char *) + std::strlen(search_path) + count * file_size + count));
  auto **candidates = reinterpret_cast<const char **>(block);
  char *text = block + (count + 1) * sizeof(char *);
  const char *dir = search_path;
  for (std::size_t i = 0; i < count; ++i) {
    const char *end = std::strchr(dir, ':');
    const std::size_t dir_length =
        end != nullptr ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
    candidates[i] = text;
    if (dir_length > 0) {
      std::memcpy(text, dir, dir_length);
      text += dir_length;
      *text++ = '/';
    }
    std::memcpy(text, file, file_size);
    text += file_size;
    dir = end + 1;
  }
  candidates[count] = nullptr;
  return candidates;
}

// Blocks every signal in the calling thread, keeping its mask in `saved`,
// until the vfork child has reset the handlers (docs/design.md, "Signals").
void block_signals_for_vfork(sigset_t *saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, saved);
}

// Gives the calling thread its mask back once the child has been started.
void restore_signals_after_vfork(const sigset_t &saved) {
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The one vfork, alone in a function that is never inlined (docs/design.md,
// "The child between its start and exec").
[[gnu::noinline]] pid_t vfork_once(child_plan &plan) {
  plan.handlers_cleared = false;
  pid_t pid = vfork();
  if (pid == 0)
    posix_child_exec(plan);
  return pid;
}

// The calls that make a child, by the names a failed start reports.
#if VEX_HAVE_CLONE_CHILD
constexpr const char *clone_call = "clone3";
#endif
constexpr const char *vfork_call = "vfork";

// Marks the start `call` as not yet past its child's start-up: the child
// clears the mark right before its exec, so a child that ends before that
// (a signal, a fault) leaves it, and the start fails. Only where the child
// writes the failure record into the parent's memory.
void mark_start(child_plan &plan, const char *call) {
  if (plan.report != nullptr)
    *plan.report = exec_failure_record{call, 0, 0};
}

// The child by vfork, its id in `*pid`, with every signal blocked until it
// has started. 0, or the error number.
int vfork_child(child_plan &plan, pid_t *pid) {
  mark_start(plan, vfork_call);
  block_signals_for_vfork(&plan.mask);
  *pid = vfork_once(plan);
  int error = *pid < 0 ? errno : 0;
  restore_signals_after_vfork(plan.mask);
  return error;
}

#if VEX_HAVE_CLONE_CHILD
// The child by clone3, its id in `*pid` and its process descriptor in
// `*pidfd` (none asked for where `pidfd` is null). 0, or the error number:
// ENOSYS, EINVAL or EPERM when the kernel refuses it, EMFILE or ENFILE when
// no descriptor is left for the child's.
int clone_once(child_plan &plan, pid_t *pid, int *pidfd) {
  mark_start(plan, clone_call);
  plan.handlers_cleared = true;
  if (plan.parent != 0) // the parent-death request looks at the mask
    pthread_sigmask(SIG_BLOCK, nullptr, &plan.mask);
  return linux_clone_child(posix_child_entry, &plan, pid, pidfd);
}
#endif

// The process descriptor of a child just made by vfork, or -1. Should the
// child have ended and been reaped elsewhere meanwhile, the descriptor would
// name whatever process has its id now: one that does not name an unreaped
// child of ours is let go.
int pidfd_after_vfork(pid_t pid) {
  int pidfd;
  if (linux_pidfd_open(pid, &pidfd) != 0 || fd_above_standard(&pidfd) != 0)
    return -1;
  siginfo_t info;
  if (linux_pidfd_wait(pidfd, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != 0) {
    close(pidfd);
    return -1;
  }
  return pidfd;
}

// One attempt at a child: by clone3 where the host has it, else, or when
// the kernel refuses it, by vfork. Its id in `*pid`, its descriptor in
// `*pidfd` (-1 when there is none; none is made where `pidfd` is null) and
// the call that made it, or failed, in `*call`; 0, or the error number.
int create_child(child_plan &plan, pid_t *pid, int *pidfd, const char **call) {
  if (pidfd != nullptr)
    *pidfd = -1;
#if VEX_HAVE_CLONE_CHILD
  *call = clone_call;
  int error = clone_once(plan, pid, pidfd);
  if (error == 0) {
    // Without a number to spare, *pidfd is -1: the child is held by its id.
    if (pidfd != nullptr)
      (void)fd_above_standard(pidfd);
    return 0;
  }
  // A kernel that refuses clone3 or one of its flags, or no descriptor to
  // spare for the child's: vfork needs neither.
  if (error != ENOSYS && error != EINVAL && error != EPERM && error != EMFILE && error != ENFILE)
    return error;
#endif
  *call = vfork_call;
  if (int vfork_error = vfork_child(plan, pid))
    return vfork_error;
  if (VEX_HAVE_PIDFD && pidfd != nullptr)
    *pidfd = pidfd_after_vfork(*pid);
  return 0;
}

// Starts the child, retrying a failed start after 1, 2, 4 and 8 seconds: four
// attempts, with a sleep after the last one too. 0, or the error number of
// the last attempt; the call that made the child, or failed last, in
// `*call`.
int start_child(child_plan &plan, pid_t *pid, int *pidfd, const char **call) {
  int error = 0;
  unsigned interval = 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    error = create_child(plan, pid, pidfd, call);
    if (error == 0)
      return 0;
    sleep(interval);
    interval *= 2;
  }
  return error;
}

// Reads the record from the report pipe, once the child has exec'd or
// exited: the read waits for the exec to close the child's end, never for
// its program. Where vfork is a plain fork it blocks on purpose, or it could
// miss the record. The child sends the record whole or not at all; anything
// else counts as no report.
void read_report(int read_fd, exec_failure_record *record) {
  ssize_t got;
  do
    got = read(read_fd, record, sizeof *record);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof *record))
    record->failed_call = nullptr;
}

// Everything the child will need, prepared before the start. `record`
// receives the child's failure where the start shares memory; elsewhere the
// plan holds a report pipe, or none when no pipe can be made.
child_plan plan_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, const int handed[3], int output_read_fd,
                      exec_failure_record *record) {
  child_plan plan;
  plan.program_name = pipeline->program_name;
  plan.executable = executable;
  plan.argv = argv;
  plan.env = env != nullptr ? env : environ;
  const bool lookup = (stage_flags & PEX_LOOKUP_PATH) != 0;
  plan.exec_call = lookup ? "execvp" : "execv";
  plan.candidates = lookup && std::strchr(executable, '/') == nullptr
                        ? lookup_candidates(executable, search_path_in(plan.env))
                        : nullptr;
  plan.merge_stderr = (stage_flags & PEX_MERGE_STDERR) != 0;
  plan.in_fd = handed[0];
  plan.out_fd = handed[1];
  plan.err_fd = handed[2];
  plan.output_read_fd = output_read_fd;
  plan.parent = (stage_flags & PEX_END_WITH_PARENT) != 0 ? getpid() : 0;
  plan.handlers_cleared = false;
  plan.report = report_in_parent_memory ? record : nullptr;
  int report[2] = {-1, -1};
  if (!report_in_parent_memory)
    (void)fd_pipe(report); // both stay -1 when none can be made
  plan.report_read_fd = report[0];
  plan.report_write_fd = report[1];
  return plan;
}

// The error number of a start whose child ended before its exec, from the
// child's status: a fault of its own (a stack too small for it, say) or a
// signal from outside.
int ended_before_exec(int status) {
  const bool fault =
      WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
  return fault ? EFAULT : EINTR;
}

void close_report_pipe(const child_plan &plan) {
  if (plan.report_read_fd >= 0) {
    close(plan.report_read_fd);
    close(plan.report_write_fd);
  }
}

// --- the children a pipeline holds ------------------------------------------

held_children *children_of(pex_pipeline *pipeline) {
  return static_cast<held_children *>(pipeline->backend_data);
}

void hold_child(pex_pipeline *pipeline, pid_t pid, int pidfd) {
  held_children *children = children_of(pipeline);
  if (children == nullptr) {
    children = static_cast<held_children *>(checked_alloc(sizeof(held_children)));
    *children = held_children{0, nullptr};
    pipeline->backend_data = children;
  }
  std::uint64_t count = static_cast<std::uint64_t>(children->count) + 1;
  children->entries =
      static_cast<held_child *>(checked_realloc(children->entries, count * sizeof(held_child)));
  children->entries[children->count++] = held_child{pid, pidfd};
}

// The child with id `pid` that the pipeline holds, or null.
held_child *find_child(pex_pipeline *pipeline, pid_t pid) {
  held_children *children = children_of(pipeline);
  for (int i = 0; children != nullptr && i < children->count; ++i)
    if (children->entries[i].pid == pid)
      return &children->entries[i];
  return nullptr;
}

// Lets go of a child once it has been waited for, with its descriptor.
void drop_child(pex_pipeline *pipeline, held_child *child) {
  held_children *children = children_of(pipeline);
  if (child->pidfd >= 0)
    close(child->pidfd);
  *child = children->entries[--children->count];
}

// --- waiting -----------------------------------------------------------------

// Whether the error of a process-descriptor call, or of waitid, says that
// the call itself was refused (a kernel without it, or a sandbox's filter),
// not that the child is gone: the step is then taken by the child's id.
bool refused(int error) { return error == ENOSYS || error == EPERM || error == EINVAL; }

// The raw wait status that wait4 would have given for the child `info`
// describes: Linux's encoding, the only host with process descriptors.
int status_from(const siginfo_t &info) {
  switch (info.si_code) {
  case CLD_EXITED:
    return (info.si_status & 0xff) << 8;
  case CLD_DUMPED:
    return (info.si_status & 0x7f) | 0x80;
  default:
    return info.si_status & 0x7f;
  }
}

// Waits for the child with id `pid` with `options` (0, or WNOHANG), taking
// its resource usage into `*usage` when that is not null. `*reaped` is the
// id once the child was reaped, 0 while WNOHANG found it running; `*status`
// and `*usage` are written only once it was reaped. 0, or the error number.
int wait_by_id(pid_t pid, int options, int *status, rusage *usage, pid_t *reaped) {
  pid_t result;
  do
    result = usage != nullptr ? wait4(pid, status, options, usage) : waitpid(pid, status, options);
  while (result < 0 && errno == EINTR);
  if (result < 0)
    return errno;
  *reaped = result;
  return 0;
}

// Waits for `child` to end and reaps it: through its descriptor where it
// has one and the call is not refused, by id otherwise. The child's resource
// usage in `*usage` when it is not null. 0, or the error number.
int reap(held_child child, int *status, rusage *usage) {
  if (child.pidfd >= 0) {
    siginfo_t info;
    int error;
    do
      error = linux_pidfd_wait(child.pidfd, &info, WEXITED, usage);
    while (error == EINTR);
    if (error == 0) {
      *status = status_from(info);
      return 0;
    }
    if (!refused(error))
      return error; // ECHILD: the caller reaped it, and its id may be another's
  }
  pid_t reaped;
  return wait_by_id(child.pid, 0, status, usage, &reaped);
}

// Where wait_child puts a child's status and resource usage (null: not
// asked for), and whether a look (runs) has reaped the child already.
struct child_end {
  int *status;
  rusage *usage;
  bool reaped;
};

// Whether `child` still runs as our unreaped child: the one case in which
// its id may be signalled. Through its descriptor where it has one, which
// cannot name another process and is readable once the child has ended;
// else with waitid, which leaves the child for the wait. Where a filter
// refuses waitid too, the look is a wait that does not block, and a child
// found ended is reaped into `end`.
bool runs(held_child child, child_end &end) {
  if (end.reaped)
    return false;
  if (child.pidfd >= 0) {
    pollfd entry = {child.pidfd, POLLIN, 0};
    int ready;
    do
      ready = poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready >= 0)
      return ready == 0;
  }
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == 0;
  if (!refused(errno))
    return false; // ECHILD: no longer ours
  pid_t reaped = 0;
  if (wait_by_id(child.pid, WNOHANG, end.status, end.usage, &reaped) != 0)
    return false;
  end.reaped = reaped != 0;
  return !end.reaped;
}

// Sends `signal_number` to `child` if it is still ours and running: through
// its descriptor, which cannot name another process; where there is none,
// or the call is refused, by id after a look (runs).
bool signal_child(held_child child, int signal_number, child_end &end) {
  if (child.pidfd >= 0) {
    int error = linux_pidfd_signal(child.pidfd, signal_number);
    if (error == 0)
      return true;
    if (!refused(error))
      return false; // ESRCH: the caller reaped it
  }
  return runs(child, end) && kill(child.pid, signal_number) == 0;
}

// Milliseconds from now until `deadline` on the monotonic clock; 0 once it
// has passed.
int remaining_ms(const timespec &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                 (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Whether the child ends before `deadline`. Its descriptor becomes readable
// when it ends; without one, or where poll refuses it, the child is looked
// at (runs) at doubling intervals from 1 ms. The child is left for the
// wait that follows, unless a look had to reap it.
bool await_end(held_child child, const timespec &deadline, child_end &end) {
  if (child.pidfd >= 0) {
    pollfd entry = {child.pidfd, POLLIN, 0};
    int ready;
    do
      ready = poll(&entry, 1, remaining_ms(deadline));
    while (ready < 0 && errno == EINTR);
    if (ready >= 0)
      return ready > 0;
  }
  long interval_ns = 1000000;
  for (;;) {
    if (!runs(child, end))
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
void terminate_child(held_child child, child_end &end) {
  if (!signal_child(child, SIGTERM, end))
    return; // ended, or no longer ours: nothing to end
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += pex_release_grace_ms / 1000;
  deadline.tv_nsec += (pex_release_grace_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (!await_end(child, deadline, end))
    signal_child(child, SIGKILL, end);
}

// --- the table's operations ------------------------------------------------

// fd_open in the table's form, or fd_open_regular for a name the pipeline
// made: the descriptor, or -1 with errno set.
int open_for_table(const char *name, int flags, bool made) {
  int fd;
  int error = made ? fd_open_regular(name, flags, 0666, &fd) : fd_open(name, flags, 0666, &fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return fd;
}

int posix_open_in(pex_pipeline *, const char *name, int) {
  return open_for_table(name, O_RDONLY, /*made=*/false);
}

int posix_open_out(pex_pipeline *, const char *name, int, int append, int no_follow) {
  return open_for_table(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                        /*made=*/no_follow != 0);
}

int posix_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                      int extra_fd, const char **failed_call, int *error_number) {
  const int handed[3] = {in_fd, out_fd, err_fd};
  exec_failure_record record = {nullptr, 0, 0};
  child_plan plan =
      plan_child(pipeline, stage_flags, executable, argv, env, handed, extra_fd, &record);

  // The stage of pex_run_single is waited for at once, before anything could
  // signal it: its id holds it as well as a descriptor would, which would
  // cost a file made and closed on every start.
  const bool by_id_alone = (pipeline->pipeline_flags & pex_waited_at_once) != 0;
  pid_t pid = -1;
  int pidfd = -1;
  const char *start_call = nullptr;
  int error = start_child(plan, &pid, by_id_alone ? nullptr : &pidfd, &start_call);
  std::free(const_cast<const char **>(plan.candidates));
  if (error != 0) {
    close_report_pipe(plan);
    *failed_call = start_call;
    *error_number = error;
    return -1;
  }
  if (plan.report_read_fd >= 0) {
    close(plan.report_write_fd);
    read_report(plan.report_read_fd, &record);
    close(plan.report_read_fd);
  } else if (plan.report != nullptr && record.child_began == 0) {
    record.failed_call = nullptr; // the child ran on a copy: it could report nothing
  }

  if (record.failed_call != nullptr) {
    // The child has already ended; taking its status now costs nothing and
    // leaves no zombie. Its descriptors stay with the caller, which closes
    // them on its error path.
    int status = 0;
    (void)reap(held_child{pid, pidfd}, &status, nullptr);
    if (pidfd >= 0)
      close(pidfd);
    *failed_call = record.failed_call;
    *error_number =
        record.failed_call == start_call ? ended_before_exec(status) : record.error_number;
    return -1;
  }

  // The child holds its own copies now; ours go, except the inherited ones,
  // each once. The child runs, so the caller must learn its id whatever
  // close says: close releases the descriptor even when it reports an
  // error, and there is nothing left to undo.
  for (int target = 0; target < 3; ++target)
    if (handed[target] != target && !handed_before(handed, target))
      close(handed[target]);
  hold_child(pipeline, pid, pidfd);
  return pid;
}

int posix_close_fd(pex_pipeline *, int fd) { return close(fd); }

int posix_wait_child(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                     int terminate_first, const char **failed_call, int *error_number) {
  // A process id of 0 or below names a group or every process: kill would
  // signal all of them and the wait would take any child. Neither is a
  // child of this pipeline, so it is refused as one that is not ours.
  if (pid <= 0) {
    *failed_call = "wait";
    *error_number = ECHILD;
    return -1;
  }
  held_child *held = find_child(pipeline, pid);
  held_child child = held != nullptr ? *held : held_child{pid, -1};
  rusage usage;
  child_end end = {status, times != nullptr ? &usage : nullptr, /*reaped=*/false};
  if (terminate_first)
    terminate_child(child, end);
  int error = end.reaped ? 0 : reap(child, status, end.usage);
  if (held != nullptr)
    drop_child(pipeline, held);
  if (error != 0) {
    *failed_call = "wait";
    *error_number = error;
    return -1;
  }
  if (times != nullptr) {
    times->user_seconds = usage.ru_utime.tv_sec;
    times->user_microseconds = usage.ru_utime.tv_usec;
    times->system_seconds = usage.ru_stime.tv_sec;
    times->system_microseconds = usage.ru_stime.tv_usec;
  }
  return 0;
}

int posix_make_pipe(pex_pipeline *, int fds[2], int) {
  if (int error = fd_pipe(fds)) {
    errno = error;
    return -1;
  }
  return 0;
}

FILE *posix_stream_from_fd(pex_pipeline *, int fd, int) { return fdopen(fd, "r"); }

FILE *posix_stream_to_fd(pex_pipeline *, int fd, int) {
  // Close-on-exec first (docs/design.md, "Descriptors").
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
    return nullptr;
  return fdopen(fd, "w");
}

// Children still held were never waited for (release waits for every one,
// so only a caller that bypassed it leaves any): their descriptors are
// closed. The children themselves are the caller's.
void posix_finish(pex_pipeline *pipeline) {
  held_children *children = children_of(pipeline);
  if (children == nullptr)
    return;
  for (int i = 0; i < children->count; ++i)
    if (children->entries[i].pidfd >= 0)
      close(children->entries[i].pidfd);
  std::free(children->entries);
  std::free(children);
  pipeline->backend_data = nullptr;
}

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
