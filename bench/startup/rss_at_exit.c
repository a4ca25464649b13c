// SPDX-License-Identifier: MIT
/* Runs one command and writes to descriptor 3 its resident set size, in KiB,
 * at the moment it exits; the exit status is the command's.
 *
 *   rss-at-exit COMMAND ARGS... 3>FILE
 *
 * wait4's peak figure is no use for a process this small: the kernel counts
 * resident pages per thread in batches and folds them into the process's
 * total only now and then, so a run that touches a few dozen pages reports
 * 0. Instead the command runs traced: ptrace stops it as it exits (before
 * its memory is released), and the "Rss:" line of /proc/PID/smaps_rollup,
 * which the kernel computes by walking the page tables, gives every page it
 * has in memory. Then it is let go to finish. Only the command itself is
 * traced, not the children it starts. Linux only. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

/* The "Rss:" figure of the process, in KiB, or -1 when it cannot be read. */
static long rss_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  long kib = -1;
  char line[256];
  while (fgets(line, sizeof line, f) != NULL)
    if (sscanf(line, "Rss: %ld kB", &kib) == 1)
      break;
  fclose(f);
  return kib;
}

static void fail(const char *what) {
  perror(what);
  exit(2);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: rss-at-exit COMMAND ARGS... 3>FILE\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    /* The exec stops the traced child with SIGTRAP, before its first
     * instruction, so the options below are in place from the start. */
    close(3);
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
      _exit(126);
    execv(argv[1], argv + 1);
    _exit(127);
  }

  int status;
  if (waitpid(pid, &status, 0) != pid)
    fail("waitpid");
  if (!WIFSTOPPED(status)) {
    fprintf(stderr, "rss-at-exit: %s did not start\n", argv[1]);
    return 2;
  }
  if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) < 0)
    fail("PTRACE_SETOPTIONS");

  long kib = -1;
  int deliver = 0; /* the signal the command is to receive next */
  for (;;) {
    if (ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver) < 0)
      fail("PTRACE_CONT");
    if (waitpid(pid, &status, 0) != pid)
      fail("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status))
      break;
    deliver = 0;
    if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8))
      kib = rss_kib(pid);
    else
      deliver = WSTOPSIG(status); /* a signal on its way: pass it on */
  }
  if (kib < 0) {
    fprintf(stderr, "rss-at-exit: no resident size read for %s\n", argv[1]);
    return 2;
  }
  dprintf(3, "%ld\n", kib);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
