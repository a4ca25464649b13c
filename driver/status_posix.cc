// SPDX-License-Identifier: MIT
// A raw wait status: the exit code of a normal exit, or the signal that
// killed the tool.

#include "driver/status.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

int driver_exit_status(const char *tool, int status) {
  if (status == 0)
    return 0;
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool, sig, strsignal(sig),
                 WCOREDUMP(status) ? ", core dumped" : "");
    return 1;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 1;
}
