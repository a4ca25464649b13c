// SPDX-License-Identifier: MIT
/* The reference: the smallest wrapper that does vex-ar's job of running the
 * tool as a child and ending with its status. It vforks, execs the tool by
 * the path vex-ar finds with the same vector, waits, and exits with the
 * tool's exit status; nothing else. Built static against musl. TOOL and
 * PLUGIN are given when it is compiled. */
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char *args[64];
  if (argc > 60)
    return 2;
  args[0] = TOOL;
  args[1] = "--plugin";
  args[2] = PLUGIN;
  for (int i = 1; i <= argc; ++i)
    args[i + 2] = argv[i]; /* argv[argc] is the terminating null */
  pid_t pid = vfork();
  if (pid == 0) {
    execv(TOOL, args);
    _exit(127);
  }
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
