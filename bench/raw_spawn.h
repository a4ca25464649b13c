// SPDX-License-Identifier: MIT
// The benchmarks' child (the static program that only exits, named by the
// build) and the raw ways of starting it and waiting for it: vfork + execve,
// posix_spawn and fork + execve, each followed by waitpid. Each returns the
// child's raw wait status (0: it ran and exited with 0), or -1 when it could
// not be run.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace raw_spawn {

inline const char *const exit_only = VEX_BENCH_EXIT_ONLY;
inline char *const child_argv[] = {const_cast<char *>(exit_only), nullptr};

// A way of starting the child and waiting for it, by the name the
// benchmark's report gives it.
struct way {
  const char *name;
  int (*start)();
};

inline int reap(pid_t pid) {
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return status;
}

inline int with_vfork() {
  pid_t pid = vfork();
  if (pid == 0) {
    execve(exit_only, child_argv, environ);
    _exit(127);
  }
  return reap(pid);
}

inline int with_posix_spawn() {
  pid_t pid = -1;
  if (posix_spawn(&pid, exit_only, nullptr, nullptr, child_argv, environ) != 0)
    return -1;
  return reap(pid);
}

inline int with_fork() {
  pid_t pid = fork();
  if (pid == 0) {
    execve(exit_only, child_argv, environ);
    _exit(127);
  }
  return reap(pid);
}

} // namespace raw_spawn
