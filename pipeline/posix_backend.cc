#include "pipeline/posix_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/alloc.h"

extern char **environ;

namespace {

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

// Writes `text` to descriptor 2 with one unbuffered write; true if it failed.
bool child_put(const char *text) { return write(2, text, std::strlen(text)) < 0; }

// Ends the child after the call `call` failed with `error`: the record goes
// to the parent when the report pipe takes it whole, otherwise the message
// goes to whatever descriptor 2 is now. Same rules as child_exec below.
[[noreturn]] __attribute__((noinline)) void child_fail(const char *program_name,
                                                       const char *executable, int report_fd,
                                                       const char *call, int error) {
  exec_failure_record record;
  record.failed_call = call;
  record.error_number = error;
  record.unused = 0;
  if (report_fd >= 0 && write(report_fd, &record, sizeof record) == sizeof record)
    _exit(-1);

  // Eight separate writes, so that nothing needs a buffer. A pipeline always
  // has a program name; a null one is printed as nothing rather than read.
  bool failed = child_put(program_name ? program_name : "");
  failed |= child_put(": error trying to exec '");
  failed |= child_put(executable);
  failed |= child_put("': ");
  failed |= child_put(call);
  failed |= child_put(": ");
  failed |= child_put(error_text(error));
  failed |= child_put("\n");
  _exit(failed ? -2 : -1);
}

// The child's side of spawn_child, between vfork and exec.
//
// The child borrows the parent's memory and stack while the parent is
// suspended, so this function must: take only values prepared before vfork;
// call nothing but close, dup2, execv/execvp, write, strlen, error_text and
// _exit; allocate nothing, touch no stream and no object with a destructor;
// never return (returning would unwind a frame the parent still needs). The
// only shared state it changes is `environ`, which the parent puts back.
[[noreturn]] __attribute__((noinline)) void
child_exec(const char *program_name, const char *executable, char *const *argv, char *const *env,
           int lookup_path, int merge_stderr, int in_fd, int out_fd, int err_fd, int extra_fd,
           int report_read_fd, int report_write_fd) {
  if (report_read_fd >= 0)
    close(report_read_fd);

  // Descriptors 0, 1 and 2 passed as themselves are inherited untouched.
  const int wanted[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    int fd = wanted[target];
    if (fd == target)
      continue;
    if (dup2(fd, target) < 0)
      child_fail(program_name, executable, report_write_fd, "dup2", errno);
    if (close(fd) < 0)
      child_fail(program_name, executable, report_write_fd, "close", errno);
  }
  // The read end of this stage's own output pipe: kept open here, the next
  // stage would never see end of file.
  if (extra_fd >= 0 && close(extra_fd) < 0)
    child_fail(program_name, executable, report_write_fd, "close", errno);
  // After err_fd was installed, so the merge wins over an error file.
  if (merge_stderr && dup2(1, 2) < 0)
    child_fail(program_name, executable, report_write_fd, "dup2", errno);

  if (env != nullptr)
    environ = const_cast<char **>(env);
  if (lookup_path) {
    execvp(executable, argv);
    child_fail(program_name, executable, report_write_fd, "execvp", errno);
  }
  execv(executable, argv);
  child_fail(program_name, executable, report_write_fd, "execv", errno);
}

int posix_open_in(pex_pipeline *, const char *name, int) { return open(name, O_RDONLY); }

int posix_open_out(pex_pipeline *, const char *name, int, int append) {
  int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  return open(name, flags, 0666);
}

int posix_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                      char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                      int extra_fd, const char **failed_call, int *error_number) {
  // Both ends close on exec: a successful exec closes the child's write end
  // and the parent reads end of file. Without the pipe the child reports an
  // exec failure only through its message and exit status.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    report[0] = report[1] = -1;

  // Everything the child needs, fetched before vfork.
  const char *program_name = pipeline->program_name;
  const int lookup_path = (stage_flags & PEX_LOOKUP_PATH) != 0;
  const int merge_stderr = (stage_flags & PEX_MERGE_STDERR) != 0;
  char **const saved_environ = environ;

  pid_t pid = -1;
  int vfork_errno = 0;
  unsigned interval = 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    pid = vfork();
    if (pid >= 0)
      break;
    vfork_errno = errno;
    sleep(interval); // after the last attempt too: 15 seconds in all
    interval *= 2;
  }
  if (pid == 0)
    child_exec(program_name, executable, argv, env, lookup_path, merge_stderr, in_fd, out_fd,
               err_fd, extra_fd, report[0], report[1]);

  // The child may have pointed environ at `env` in our shared memory.
  environ = saved_environ;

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
    ssize_t got = read(report[0], &record, sizeof record);
    if (got != static_cast<ssize_t>(sizeof record))
      record.failed_call = nullptr;
    close(report[0]);
  }

  if (record.failed_call != nullptr) {
    // The child has ended with code 255. Its descriptors stay with the
    // caller, which closes them on its error path.
    *failed_call = record.failed_call;
    *error_number = record.error_number;
    return -1;
  }

  // The child holds its own copies now; ours go, except the inherited ones.
  const int handed[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (handed[target] != target && close(handed[target]) < 0) {
      *failed_call = "close";
      *error_number = errno;
      return -1;
    }
  }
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

  pid_t result;
  if (times != nullptr) {
    rusage usage;
    result = wait4(pid, status, 0, &usage);
    if (result >= 0) {
      times->user_seconds = usage.ru_utime.tv_sec;
      times->user_microseconds = usage.ru_utime.tv_usec;
      times->system_seconds = usage.ru_stime.tv_sec;
      times->system_microseconds = usage.ru_stime.tv_usec;
    }
  } else {
    result = waitpid(pid, status, 0);
  }
  // No retry on EINTR: an interrupted wait is reported like any failure.
  if (result < 0) {
    *failed_call = "wait";
    *error_number = errno;
    return -1;
  }
  return 0;
}

int posix_make_pipe(pex_pipeline *, int fds[2], int) { return pipe(fds); }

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
