// SPDX-License-Identifier: MIT
#pragma once
// The POSIX backend: descriptors, pipes, vfork, exec and wait.
//
// What it promises its callers, who may run threads, install signal
// handlers, block or ignore signals, start with descriptors 0, 1 or 2 closed,
// and start many children over a long life:
//
// - Shared state. It writes no process-wide state: not `environ` (a stage's
//   environment goes to execve), not a signal handler or mask of the caller
//   (the calling thread's mask is changed only for the moment of each
//   vfork). Several threads may start stages at once.
// - Descriptors. Every descriptor it makes (opened files, both ends of every
//   pipe, the descriptors it waits on) is 3 or above and close-on-exec. A
//   child gets copies of the descriptors it was handed on 0, 1 and 2, and
//   nothing else that this backend made; what the caller opened without
//   close-on-exec is the caller's business and is inherited as usual.
// - Signals. From just before the start until the child has exec'd or
//   ended, the starting thread blocks every signal, so that none of the
//   caller's handlers can run in the child, which shares the caller's
//   memory. Every signal the caller handles goes back to its default in the
//   child (on Linux 5.5 and later on x86-64 the kernel does it, as the child
//   is made with clone3; elsewhere, after vfork, the child does it), ignored
//   ones stay ignored, and the caller's mask comes back just before the
//   exec: the program inherits the caller's mask and ignored signals.
// - Exec failures. Where vfork shares the parent's memory and suspends it
//   until the child has exec'd or exited (Linux and FreeBSD; checked when the
//   library is configured), the child leaves the failed call and its error
//   number in the parent's memory, and the start never waits for anything
//   but the exec. Elsewhere the record comes over a close-on-exec pipe, and
//   a process that another thread forks during the start inherits the
//   pipe's write end: the start then waits until that process execs or
//   exits. A tool that runs vfork as a plain fork (valgrind) needs the
//   library built with the pipe (VEX_EXEC_REPORT=PIPE); with the shared
//   record, an exec failure there shows only as a child that exits with 255.
// - Interrupted calls. The waits and the read of the report pipe are
//   repeated on EINTR; no status or failure record is lost to a signal.
// - Children. A child whose exec failed is waited for before spawn_child
//   returns, so it leaves no zombie. A child that started is the caller's to
//   wait for, always: once it runs, spawn_child returns its process id.
//   wait_child with `terminate_first` sends SIGTERM, gives the child
//   pex_release_grace_ms to end, then sends SIGKILL and reaps it: it never
//   blocks much past the grace. It waits on a pidfd where the kernel has
//   one, and looks at doubling intervals elsewhere.
// - Programs. Without PEX_LOOKUP_PATH the executable is run exactly as named
//   (a name without "/" is taken in the working directory). With it, the
//   name is looked up along "PATH" of the environment the child runs with
//   (the stage's vector when given, else the process's; "/bin:/usr/bin" when
//   it has none). In both cases a file that the system refuses to execute
//   (ENOEXEC: no "#!" line, not a program) is an exec failure; nothing is
//   ever handed to a shell.
// - PEX_END_WITH_PARENT. The child asks the system to signal it when the
//   thread that started it ends: SIGTERM, or SIGKILL when the program starts
//   with SIGTERM blocked or ignored, so that it always ends. On Linux that is
//   the starting thread, not the process: a multi-threaded caller starts
//   such children from a thread that lives as long as they should.
//
// Blocking: spawn_child returns once the child has exec'd (or after the
// vfork retries, 15 s at most, when no process can be made); wait_child
// blocks until the child ends, or for about the grace under
// `terminate_first`.

#include "pipeline/pex_record.h"

// The one POSIX instance of the backend table; constant and stateless, shared
// by every pipeline. Binary-mode arguments are ignored.
extern const pex_backend posix_backend;
