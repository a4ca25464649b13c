// SPDX-License-Identifier: MIT
#pragma once
// The POSIX backend: descriptors, pipes, vfork or clone3, exec and wait.
// It keeps the promises of pipeline/pex.h on threads, signals and
// descriptors (the reasons are in docs/design.md), and several threads may
// start stages at once. Beyond them:
//
// - An exec failure comes back as the failed call and its error number,
//   and the child is reaped before spawn_child returns (where the record
//   would need a pipe and none can be made: only as the child's message on
//   its descriptor 2 and exit status 255). A file that the system
//   refuses to execute is such a failure, never handed to a shell. Under
//   PEX_LOOKUP_PATH the name is looked up along "PATH" of the environment
//   the child runs with ("/bin:/usr/bin" when it has none).
// - Each child that started is held, where the host has process
//   descriptors (Linux 5.4 and later), by one, and signalled and waited for
//   through it; elsewhere by its id, which is signalled only while waitid
//   still shows it as this process's unreaped child (an id that the system
//   gave to another child of this process in the meantime would pass). A
//   child that the caller reaped itself is not signalled again, and
//   wait_child then fails with ECHILD. The stage of pex_run_single, which
//   that call waits for at once and nothing signals, is held by its id.
// - Where the kernel or a sandbox's filter refuses a process-descriptor
//   call (ENOSYS, EPERM or EINVAL), that step is taken by id as above:
//   statuses, CPU times and release come out as without the refusal.
// - open_out with no_follow, and pex_write_input's own names, open a
//   regular file or nothing, without waiting: a symbolic link gives ELOOP
//   (EMLINK on FreeBSD), a directory EISDIR, a FIFO, socket or device
//   ENXIO.
// - wait_child with `terminate_first` sends SIGTERM, waits up to
//   pex_release_grace_ms, then sends SIGKILL: it never blocks much past
//   the grace. Interrupted waits are repeated.
//
// Blocking: spawn_child returns once the child has exec'd (or after the
// retries, 15 s at most, when no process can be made); wait_child blocks
// until the child ends.

#include "pipeline/pex_backend.h"

// The one POSIX instance of the backend table; constant, shared by every
// pipeline. Binary-mode arguments are ignored. Per pipeline it keeps the
// children it holds on backend_data, which finish releases.
extern const pex_backend posix_backend;
