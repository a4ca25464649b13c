// SPDX-License-Identifier: MIT
#pragma once
// The child of the POSIX backend, from its start (vfork or clone3) to exec:
// what the parent prepares for it, and its one entry. The rules the child
// keeps open pipeline/child_posix.cc.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

// What a child that cannot run its program hands its parent: the name of the
// failed call, a static string whose address means the same on both sides
// (the child runs the parent's program image until it execs), and its error
// number. Over the report pipe it is sent whole, in one write. In the
// parent's memory it starts out naming the start itself (clone3 or vfork);
// the child marks it as begun, and clears the start's name right before its
// exec: a child that began and ended before then leaves the name, and the
// start fails. A child that never marks it ran on a copy of the parent's
// memory (a vfork that is a fork, under valgrind or an emulator), and can
// report nothing.
struct exec_failure_record {
  const char *failed_call; // null: no failure reported
  std::int32_t error_number;
  std::int32_t child_began; // in the parent's memory only; 0 over the pipe
};
static_assert(sizeof(exec_failure_record) == 16, "the record is 16 bytes on the wire");

// Everything the child needs, prepared by the parent before the start. The
// child only reads it, apart from the record that `report` points to.
struct child_plan {
  const char *program_name;
  const char *executable;
  char *const *argv;
  char *const *env; // the stage's vector, or the process's own as the start found it
  // Under PEX_LOOKUP_PATH, for a name without a "/", the paths to try in
  // turn, null-terminated: the name joined to each directory of "PATH". Null
  // where `executable` is run as it is.
  const char *const *candidates;
  const char *exec_call; // "execvp" under PEX_LOOKUP_PATH, else "execv"
  bool merge_stderr;
  int in_fd, out_fd, err_fd;
  int output_read_fd; // spawn_child's extra_fd (pipeline/pex_backend.h), or -1
  pid_t parent;       // the parent's process id under PEX_END_WITH_PARENT, else 0
  sigset_t mask;      // the caller's signal mask, which the program inherits
  // Set for a clone3 child, whose handlers the kernel cleared; clear after
  // vfork, where the child resets them and then restores `mask`.
  bool handlers_cleared;
  exec_failure_record *report;         // in the parent's memory, where the start shares it
  int report_read_fd, report_write_fd; // the report pipe elsewhere, or -1
};

// Whether the descriptor `handed[target]` was handed for an earlier target
// as well: one descriptor given for two streams is installed for both but
// closed once.
inline bool handed_before(const int handed[3], int target) {
  for (int earlier = 0; earlier < target; ++earlier)
    if (handed[earlier] == handed[target])
      return true;
  return false;
}

// The child's side of spawn_child: wires the descriptors, runs the program,
// and on failure reports to the parent and ends. Never returns.
[[noreturn]] void posix_child_exec(const child_plan &plan);

// posix_child_exec for a start that passes the plan as an untyped argument
// (clone3).
[[noreturn]] void posix_child_entry(const void *plan);
