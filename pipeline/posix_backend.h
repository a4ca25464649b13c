#pragma once
// The POSIX backend: descriptors, pipes, vfork, exec and wait.
//
// What it promises its callers, who may install signal handlers, start with
// descriptors 0, 1 or 2 closed, and start many children over a long life:
//
// - Descriptors. Every descriptor it makes (opened files, both ends of every
//   pipe, the report pipe of each spawn) is 3 or above and close-on-exec. A
//   child gets copies of the descriptors it was handed on 0, 1 and 2, and
//   nothing else that this backend made; what the caller opened without
//   close-on-exec is the caller's business and is inherited as usual.
// - Signals. From just before vfork until the child has exec'd or ended, the
//   parent blocks every signal, so that none of the caller's handlers can
//   run in the child, which shares the caller's memory. The child sets every
//   signal the caller handles back to its default, keeps the ignored ones
//   ignored, and restores the caller's mask just before the exec. The parent
//   restores its mask as soon as vfork returns.
// - Interrupted calls. The waits and the read of the report pipe are repeated
//   on EINTR; no status or failure record is lost to a signal.
// - Children. A child whose exec failed is waited for before spawn_child
//   returns, so it leaves no zombie. A child that started is the caller's to
//   wait for, always: once it runs, spawn_child returns its process id.
// - Programs. Without PEX_LOOKUP_PATH the executable is run exactly as named
//   (a name without "/" is taken in the working directory). With it, the
//   name is looked up along "PATH" (the child's environment's, when one is
//   given; "/bin:/usr/bin" when it is unset). In both cases a file that the
//   system refuses to execute (ENOEXEC: no "#!" line, not a program) is an
//   exec failure; nothing is ever handed to a shell.
// - PEX_END_WITH_PARENT. The child asks the system to send it SIGTERM when
//   the thread that started it ends. On Linux that is the starting thread,
//   not the process: a multi-threaded caller starts such children from a
//   thread that lives as long as they should.

#include "pipeline/pex_record.h"

// The one POSIX instance of the backend table; constant and stateless, shared
// by every pipeline. Binary-mode arguments are ignored.
extern const pex_backend posix_backend;

// `fd` itself when it is -1 or 3 and above. Otherwise (a standard number that
// was free because the caller closed it) a close-on-exec duplicate at 3 or
// above, and `fd` is closed; -1 with errno set when no duplicate can be made,
// with `fd` closed as well.
[[nodiscard]] int posix_fd_above_standard(int fd);
