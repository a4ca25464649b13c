// SPDX-License-Identifier: MIT
/* The floor: a minimal dynamically linked C program that only execs the
 * tool, with the same argument vector the wrappers hand it. TOOL and PLUGIN
 * are given when it is compiled. */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char **args = calloc((size_t)argc + 3, sizeof(char *));
  args[0] = TOOL;
  args[1] = "--plugin";
  args[2] = PLUGIN;
  for (int i = 1; i < argc; ++i)
    args[i + 2] = argv[i];
  execv(TOOL, args);
  return 127;
}
