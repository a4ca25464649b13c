// SPDX-License-Identifier: MIT
#pragma once
// The tool's outcome as the wrapper's exit status: the one place that knows
// what a stage's status means on this host. One implementation per host:
// status_posix.cc and status_windows.cc.

// The wrapper's exit status for the status the pipeline gave for the tool
// (POSIX hosts: the raw wait status; Windows: the tool's 32-bit exit code).
// A normal exit gives the tool's exit code. A tool killed by a signal, or
// ended by an exception on Windows, gives 1, after one line on standard
// error that names `tool` and the signal or the exception code.
int driver_exit_status(const char *tool, int status);
