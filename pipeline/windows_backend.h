// SPDX-License-Identifier: MIT
#pragma once
// The Windows backend: C runtime descriptors over handles, CreateProcessW,
// waits on process handles, job objects. It keeps the promises of
// pipeline/pex.h, also for a caller that has no standard handles (a GUI
// program); the reasons are in docs/design.md ("The Windows backend").
// Beyond them:
//
// - Descriptors are C runtime descriptors of 3 or above over handles that
//   are not inheritable. A caller without standard descriptors may see 0, 1
//   or 2 taken for a moment while one is made, which no stage takes for the
//   caller's own.
// - Binary-mode arguments are honoured. Text mode reads "\r\n" as "\n" and
//   writes "\n" as "\r\n", and a read ends at the byte 0x1A (Ctrl-Z): a
//   text stream of pex_stream_output or pex_stream_errors ends there, and
//   waiting for the stages drops what its pipe still holds.
// - A character device as a stage's output or error ("NUL", "CON",
//   "CONOUT$") is opened as it is: only a disk file is emptied. A console
//   device fails with ENXIO in a process that has no console.
// - A child gets exactly its standard input, output and error (extra_fd
//   needs no action), as copies inheritable only during its start: a
//   descriptor 0, 1 or 2 passed as itself hands on the caller's handle, and
//   one that is not open leaves the child without it.
// - Without PEX_LOOKUP_PATH the executable is started exactly as named.
//   With it, a name without "/", "\" or ":" is looked for in the
//   directories of "PATH" (the child's environment's, when one is given),
//   split on ";" outside double quotes, which are dropped; ".exe" is added
//   to a name without a suffix. The system gets the program's full path,
//   also one of MAX_PATH characters or more (which Wine 8 cannot start).
// - A batch file (".bat" or ".cmd" in any case, on any part of a stream's
//   name: windows_batch_file) is refused with ENOEXEC and never looked for.
// - The program receives exactly argv (windows_command_line,
//   pipeline/command_line.h); paths, arguments and environment entries are
//   UTF-8 and reach it as UTF-16.
// - A stage's status is its 32-bit exit code unchanged: one with the top
//   bit set (an exception such as 0xC0000005) reads as a negative int.
// - spawn_child reports "CreateProcessW" for a program that cannot be found
//   or started, else the call that failed; wait_child "WaitForSingleObject"
//   (ECHILD for a process id that is not a child of this pipeline) or
//   "GetExitCodeProcess". Error numbers are errno values (windows_errno for
//   the system's codes); nothing is printed.
// - wait_child with terminate_first gives the child pex_release_grace_ms,
//   then ends it with TerminateProcess (exit code 1).
// - With PEX_END_WITH_PARENT the child and what it starts end when this
//   process ends, however it ends ("taskkill /F" included); what the child
//   started and left running ends when the child is waited for.
// - open_out with no_follow refuses a reparse point (a symbolic link, a
//   junction) with ELOOP before anything is emptied.
// - Not handled: file paths of MAX_PATH characters or more unless in the
//   "\\?\" form, and a command line beyond 32767 characters (E2BIG).

#include "pipeline/pex_backend.h"

// The one Windows instance of the backend table; constant, shared by every
// pipeline. Each pipeline keeps its children's process and job handles in
// storage hung on backend_data, which finish releases.
extern const pex_backend windows_backend;

// The errno value for a Windows error code (GetLastError): ENOENT for a file
// or path that is not there, EACCES for access and sharing refusals,
// ENOEXEC for a file that is not a program for this machine, ENOMEM,
// EMFILE, EBADF, EEXIST, ENAMETOOLONG, EPIPE, ENOSPC, EROFS, ENOTDIR, ELOOP
// and ECHILD for their like; EINVAL for every other code.
int windows_errno(unsigned long error);
