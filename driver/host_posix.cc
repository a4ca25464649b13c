// SPDX-License-Identifier: MIT
// The POSIX side of driver/host.h: the command line is already UTF-8 bytes,
// the program path is the name the program was run by, and SIGCHLD is put
// back to its default.

#include "driver/host.h"

#include <signal.h>

#include <cstring>

int main(int argc, char **argv) { return driver_main(argc, argv); }

const char *driver_program_path(const char *argv0) { return argv0; }

// An ignored SIGCHLD is inherited through exec; under it the system reaps
// the tool by itself and its status is lost. The default comes back, for
// the wrapper and so for the tool.
void driver_prepare_tool_start() {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, nullptr);
}

char *driver_tool_path(char *path) { return path; }
