// SPDX-License-Identifier: MIT
#pragma once
// The Windows backend: C runtime descriptors over handles, CreateProcessW,
// waits on process handles, job objects.
//
// What it promises its callers, who may run several pipelines from several
// threads and may have no standard handles at all (a GUI program):
//
// - Descriptors. Every descriptor it makes is a C runtime descriptor of 3 or
//   above (_open_osfhandle) over a handle that is not inheritable: opened
//   files, both ends of every pipe (CreatePipe). Binary-mode arguments are
//   honoured: a text-mode descriptor turns "\r\n" into "\n" when read and
//   "\n" into "\r\n" when written.
// - Handles a child gets. Exactly its standard input, output and error:
//   inheritable copies made for this one start are listed in the start's
//   PROC_THREAD_ATTRIBUTE_HANDLE_LIST and closed right after it, so no
//   handle of another pipeline or thread leaks into a stage, not even one
//   that other code made inheritable. extra_fd is therefore never seen by
//   the child and needs no action. The copies are inheritable only for the
//   moment of the start; a CreateProcess elsewhere in the process that
//   passes every inheritable handle could catch them then, as it could any. A descriptor 0, 1 or 2 passed as itself
//   hands on the handle beneath the caller's descriptor; a standard
//   descriptor that is not open leaves the child without that handle.
// - Programs. Without PEX_LOOKUP_PATH the executable is started exactly as
//   named: no search, no suffix added. With it, a name that holds no "/",
//   "\" or ":" is looked for in the directories of "PATH" (the child's
//   environment's, when one is given), split on ";", each tried as the
//   name with ".exe" appended when the name has no suffix, else as the name
//   itself; a name with a directory part is started as named.
// - Arguments. The command line is built from argv by the rules the
//   Microsoft C runtime splits it with (windows_command_line), so the
//   program receives exactly argv. Paths, arguments and environment entries
//   are UTF-8; they reach the program as UTF-16.
// - Status. A stage's status is its full 32-bit exit code, stored in the
//   int unchanged: a code with the top bit set (an exception such as
//   0xC0000005) reads as a negative int.
// - Failure. spawn_child reports "CreateProcessW" for a program that cannot
//   be found or started, and otherwise names the call that failed
//   ("DuplicateHandle", "InitializeProcThreadAttributeList",
//   "CreateJobObjectW", "AssignProcessToJobObject" and the like); wait_child
//   reports "WaitForSingleObject" (ECHILD for a process id that is not a
//   child of this pipeline) or "GetExitCodeProcess". error_number and the
//   errno of the other slots are errno values mapped from the system's
//   error code by windows_errno. Nothing is printed: a start fails in the
//   parent, before any child runs, so no message from a child is needed.
// - Release. wait_child with terminate_first gives the child
//   pex_release_grace_ms to end by itself (release has closed its pipe ends
//   first), then ends it with TerminateProcess (exit code 1) and waits.
// - PEX_END_WITH_PARENT. The child starts suspended, is put in a job object
//   of its own with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, then resumed. The
//   job's one handle is not inheritable and stays open until the child is
//   waited for, so when this process ends, however it ends (TerminateProcess
//   and "taskkill /F" included), the system closes it and ends the child
//   and whatever the child started. Waiting for the child closes the job:
//   processes it started that still run are ended then.
// - open_out with no_follow opens the name itself, not what a reparse point
//   (a symbolic link or a junction) there points to, and refuses a reparse
//   point with ELOOP before anything is truncated.
// - Not handled: paths of MAX_PATH characters or more unless given in the
//   "\\?\" form, and a command line beyond 32767 characters (E2BIG).

#include "pipeline/pex_record.h"

// The one Windows instance of the backend table; constant, shared by every
// pipeline. Each pipeline keeps its children's process and job handles in
// storage hung on backend_data, which finish releases.
extern const pex_backend windows_backend;

// The command line that the Microsoft C runtime splits back into exactly
// `argv`: arguments separated by one space; an argument that is empty or
// holds a space, tab, newline, vertical tab or double quote is put in double
// quotes, with each quote inside written as \" and each run of backslashes
// doubled where it comes before a quote (the closing one included). argv[0]
// is split by another rule (everything up to the next quote, backslashes as
// they are), so it is quoted without escapes. New storage (UTF-8) the
// caller frees; null with errno EINVAL when argv[0] holds a double quote,
// which that rule cannot carry.
[[nodiscard]] char *windows_command_line(char *const *argv);

// The errno value for a Windows error code (GetLastError): ENOENT for a file
// or path that is not there, EACCES for access and sharing refusals,
// ENOEXEC for a file that is not a program for this machine, ENOMEM,
// EMFILE, EBADF, EEXIST, ENAMETOOLONG, EPIPE, ENOSPC, EROFS, ENOTDIR, ELOOP
// and ECHILD for their like; EINVAL for every other code.
int windows_errno(unsigned long error);
