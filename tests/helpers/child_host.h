// SPDX-License-Identifier: MIT
#pragma once
// What the tests' child programs do differently on each host, one file per
// host: child_host_posix.cc and child_host_windows.cc.

namespace child_host {

// Called first in main. On Windows: descriptors 0, 1 and 2 in binary mode,
// so that what the program writes reaches the test unchanged, and `argv`
// replaced by the C runtime's split of the wide command line, in UTF-8 (the
// narrow one is in the ANSI code page). Elsewhere nothing.
void start(int &argc, char **&argv);

// The CPU time this process has used in user mode, in milliseconds.
long user_milliseconds();

// Ends the process by signal `sig` with its default action. Windows knows
// only the C runtime's: SIGABRT, SIGTERM and the like end the program with
// exit code 3.
[[noreturn]] void kill_self(int sig);

// Blocks until something ends the process.
[[noreturn]] void wait_forever();

// Unless SIGTERM is ignored, has SIGTERM write "term" to `file` and end the
// process; then writes "ready\n" to standard output and blocks until
// something ends the process. Windows sends no SIGTERM: there only the
// second part.
[[noreturn]] void note_term_and_wait(const char *file);

// Writes the environment to standard output, one entry a line, in UTF-8.
void print_environment();

} // namespace child_host
