// SPDX-License-Identifier: MIT
#pragma once
// What the driver does differently on each host, one implementation per
// host: host_posix.cc and host_windows.cc. Each also holds the program's
// entry point, which hands the command line to driver_main. Strings are
// UTF-8 on every host.

// The driver (main.cc): runs the tool for the command line `argv` (argc
// strings, then a null pointer) and returns the wrapper's exit status.
int driver_main(int argc, char **argv);

// The path the installation is worked out from when VEX_EXEC_PREFIX is
// unset. POSIX hosts: `argv0`, the name the program was run by. Windows: the
// running program's own file as the system loaded it, since the name a
// Windows program is started by may be bare, lack its suffix or be anything
// at all; `argv0` when that cannot be had. Lives until the process ends.
const char *driver_program_path(const char *argv0);

// Puts right what the wrapper's caller may have left that the tool must not
// inherit, just before the tool starts. POSIX hosts: an ignored SIGCHLD goes
// back to its default. Windows: nothing.
void driver_prepare_tool_start();

// The path to hand the tool for a file the driver found at `path` (the tool
// itself, as argv[0], and the plug-in). POSIX hosts: `path` as found.
// Windows: its full path (GetFullPathNameW), without the "../" steps of the
// relocated directories, which can make a name longer than MAX_PATH whose
// file lies well within it; `path` when that cannot be had. The messages
// keep naming the path as found. Lives until the process ends.
char *driver_tool_path(char *path);
