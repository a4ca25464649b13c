// SPDX-License-Identifier: MIT
// Starts one stage through the pipeline as the first thing this process
// does, so that the child's first calls of the C library are still to be
// bound by the dynamic linker, and exits with the stage's exit code.
//   vex_first_start PROGRAM [ARG...]
// 100: the stage could not be started; 101: it did not exit normally.

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "pipeline/pex.h"

int main(int argc, char **argv) {
  if (argc < 2)
    return 100;
  int status = 0;
  int error = 0;
  const char *message = pex_run_single(PEX_FINAL, argv[1], argv + 1, "vex_first_start",
                                       /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &status,
                                       &error);
  if (message != nullptr) {
    std::fprintf(stderr, "%s: %s\n", message, std::strerror(error));
    return 100;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}
