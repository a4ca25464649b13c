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
//   files, both ends of every pipe (CreatePipe). A caller without standard
//   descriptors gets 0, 1 or 2 for a moment while one is made; the backend
//   makes descriptors under a lock and reads the caller's standard
//   descriptors for a start under the same lock, so no stage of another
//   thread takes such a descriptor for the caller's own. (The caller's own
//   code, which does not take the lock, could still see one there.)
//   Binary-mode arguments are honoured: a text-mode descriptor turns "\r\n"
//   into "\n" when read and "\n" into "\r\n" when written, and, by the C
//   runtime's rule, a read ends at the byte 0x1A (Ctrl-Z): a text stream
//   from pex_stream_output or pex_stream_errors ends there, and what follows
//   cannot be read through it. Once such a stream is at its end, waiting for
//   the stages (pex_get_status, pex_collect_times) reads and drops what is
//   left in its pipe, so that a stage that writes on after that byte ends
//   and its status comes back.
// - Files. A stage's output or error file that is a character device (the
//   null device "NUL", a console device "CON" or "CONOUT$") is opened as it
//   is: only a disk file is emptied. A console device in a process that has
//   no console cannot be opened: ENXIO, as for "/dev/tty" on a POSIX host
//   without a terminal.
// - Handles a child gets. Exactly its standard input, output and error:
//   inheritable copies made for this one start are listed in the start's
//   PROC_THREAD_ATTRIBUTE_HANDLE_LIST and closed right after it, so no
//   handle of another pipeline or thread leaks into a stage, not even one
//   that other code made inheritable. extra_fd is therefore never seen by
//   the child and needs no action. The copies are inheritable only for the
//   moment of the start; a CreateProcess elsewhere in the process that
//   passes every inheritable handle could catch them then, as it could any.
//   A descriptor 0, 1 or 2 passed as itself hands on the handle beneath the
//   caller's descriptor; a standard descriptor that is not open leaves the
//   child without that handle.
// - Programs. Without PEX_LOOKUP_PATH the executable is started exactly as
//   named: no search, no suffix added. With it, a name that holds no "/",
//   "\" or ":" is looked for in the directories of "PATH" (the child's
//   environment's, when one is given), split on ";" except inside double
//   quotes, which are dropped, as cmd.exe reads "PATH"; each is tried as the
//   name with ".exe" appended when the name has no suffix, else as the name
//   itself; a name with a directory part is started as named. The system is
//   handed the program's full path (GetFullPathNameW: "." and ".." steps
//   taken), in the "\\?\" form when that is MAX_PATH characters or longer,
//   which Windows 10 and later start (Wine 8 does not: there such a start
//   fails, reported as "CreateProcessW").
// - Batch files. A program whose full path names a batch file (".bat" or
//   ".cmd", in any case, on a stream's name too, or on the file's that holds
//   the stream: "s.exe:x.bat"; windows_batch_file) is refused with ENOEXEC,
//   as any file that is not a program is, and is never looked for along
//   "PATH". The system would run it through cmd.exe, which reads the command
//   line by rules of its own ("&", "|", "%NAME%" even inside quotes): no
//   quoting keeps an argument from running a command there. A caller that
//   means to run one starts cmd.exe itself, with a command line it has
//   quoted for cmd.exe.
// - Arguments. The command line is built from argv by the rules the
//   Microsoft C runtime splits it with (windows_command_line in
//   pipeline/command_line.h), so the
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
// - Not handled: paths of files (inputs, outputs) of MAX_PATH characters or
//   more unless given in the "\\?\" form, and a command line beyond 32767
//   characters (E2BIG).

#include "pipeline/pex_record.h"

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
