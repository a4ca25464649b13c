// SPDX-License-Identifier: MIT
#pragma once
// The fake tool's host side, one file per host (fake_tool_posix.cc,
// fake_tool_windows.cc); the tool itself is fake_tool.cc. Strings are UTF-8:
// the Windows side converts the command line and the environment from
// UTF-16 before anything else. Each operation ends the program with the
// code it names when it fails.

#include <cstddef>

// The tool: does what the environment asks (see fake_tool.cc) and returns
// the exit code. `env` is the environment, "NAME=value" strings ended by a
// null pointer.
int fake_tool_main(int argc, char **argv, char **env);

// The descriptors open in this process, in increasing order, at most `max`;
// exit code 122 when they cannot be listed.
int fake_open_fds(int *fds, int max);

// A new or emptied file for writing, its descriptor not inherited by any
// child; exit code 121 on failure.
int fake_create(const char *path);
// Writes all of `data`; exit code 120 on failure.
void fake_put(int fd, const char *data, std::size_t len);
void fake_close(int fd);

// Copies standard input to standard output, byte for byte.
void fake_echo();

// Writes the process id into `pidfile` (whole: under another name, then
// renamed), then blocks until the process is ended from outside. Exit code
// 124 on failure.
[[noreturn]] void fake_block_after_pidfile(const char *pidfile);

// Ends the process with signal `value` (POSIX hosts) or by the unhandled
// exception `value` (Windows), as a crashing tool ends. Exit code 125 on a
// host without that kind of end.
[[noreturn]] void fake_end_by_signal(unsigned long value);
[[noreturn]] void fake_end_by_exception(unsigned long value);

// Ends the process with exit code `code`, all of its bits that the host
// keeps (POSIX: the low 8; Windows: 32).
[[noreturn]] void fake_exit(unsigned long code);
