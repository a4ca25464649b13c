// SPDX-License-Identifier: MIT
#pragma once
// The table of backend operations and what they work on: the pipeline
// (pex_pipeline), its flags and the CPU times of a child; shared by the
// pipeline object, its streams and the backends.

#include <cstdint>
#include <cstdio>

// Pipeline flags, given at creation.
inline constexpr int PEX_TIMING = 1;       // record each child's CPU times when waited for
inline constexpr int PEX_PIPED = 2;        // connect stages with pipes, not intermediate files
inline constexpr int PEX_RETAIN_TEMPS = 4; // leave intermediate files on disk

// Stage flags, given to each add-stage call; the whole value also reaches
// spawn_child, which acts on PEX_LOOKUP_PATH, PEX_MERGE_STDERR and
// PEX_END_WITH_PARENT.
inline constexpr int PEX_FINAL = 1;           // last stage; the pipeline is complete after it
inline constexpr int PEX_LOOKUP_PATH = 2;     // find the executable along "PATH"
inline constexpr int PEX_NAME_IS_SUFFIX = 4;  // the output (or input) name ends a file name
inline constexpr int PEX_MERGE_STDERR = 8;    // the child's stderr becomes a copy of its stdout
inline constexpr int PEX_IN_BINARY = 16;      // binary mode for the input file
inline constexpr int PEX_OUT_BINARY = 32;     // binary mode for the output
inline constexpr int PEX_STDERR_TO_PIPE = 64; // error output into a pipe (pex_stream_errors)
inline constexpr int PEX_ERR_BINARY = 128;    // binary mode for the error file or pipe
inline constexpr int PEX_OUT_APPEND = 256;    // append to the output file
inline constexpr int PEX_ERR_APPEND = 512;    // append to the error file
// The child is sent a signal when its parent ends, however it ends (SIGKILL
// included), so that it never outlives it: SIGTERM, or SIGKILL when the
// child starts with SIGTERM blocked or ignored. What "its parent ends"
// means is the host's: on Linux, the thread that started the child ends
// (a threaded caller starts such children from a thread that lives as long
// as they should); on FreeBSD, the parent process exits. Where the host has
// no such request the flag has no effect. On Windows the child is ended
// with this process, through a job object (pipeline/windows_backend.h).
inline constexpr int PEX_END_WITH_PARENT = 1024;

// How long release lets a child that nobody waited for end by itself after
// asking it to (SIGTERM on POSIX hosts) before it ends the child outright.
inline constexpr int pex_release_grace_ms = 1000;

// One child's CPU times, copied unchanged from the resource usage of wait4.
struct pex_stage_times {
  std::int64_t user_seconds;
  std::int64_t user_microseconds;
  std::int64_t system_seconds;
  std::int64_t system_microseconds;
};

struct pex_backend;

struct pex_pipeline {
  int pipeline_flags;           // PEX_TIMING is cleared by release before its final wait
  const char *program_name;     // borrowed; heads a child's exec-failure message
  const char *temp_base;        // borrowed, may be null; base of intermediate file names
  int next_input_fd;            // 0 stdin; above 0 an owned pipe read end; -1 complete
  const char *next_input_path;  // file the next stage reads, or null
  int next_input_path_owned;    // 1 when next_input_path must be freed
  int error_pipe_fd;            // owned read end of a pending error pipe, or -1
  int child_count;              // children started
  int *child_pids;              // child_count entries, owned
  int *child_statuses;          // raw wait statuses; made by the first wait pass, owned
  pex_stage_times *child_times; // as child_statuses, only under PEX_TIMING; owned
  int waited_count;             // children, from the first, already waited for
  FILE *input_stream;           // from pex_write_input; closed by the next add-stage call
  FILE *output_stream;          // from pex_stream_output; closed at release
  FILE *error_stream;           // from pex_stream_errors; closed at release
  int temp_file_count;          // entries in temp_files
  char **temp_files;            // intermediate files removed at release; owned with their strings
  const pex_backend *backend;   // not owned
  void *backend_data;           // for a backend's own use
};

// Every file, pipe and process operation of a pipeline goes through this
// table. Each takes the pipeline first. Binary and append switches are 0 or 1.
// open_in, open_out, close_fd, make_pipe, stream_from_fd and stream_to_fd
// report failure by their result alone (-1 or null) and leave errno set.
// spawn_child and wait_child return -1 and set `*failed_call` to a static
// string naming the failed system call and `*error_number` to its errno; on
// success they leave both untouched. `finish` may be null.
//
// open_out's `no_follow` is 1 for a name the pipeline made (from its temp
// base or in the temporary directory): another user may have planted
// something in its place, so a symbolic link there must be refused, and the
// open must not wait for what it finds (a FIFO nobody reads). It is 0 for
// the caller's own output and error files.
//
// spawn_child's extra_fd is the read end of the stage's own output pipe (a
// non-final stage of a piped pipeline), or -1: the child closes it, or the
// next stage would never see end of file.
//
// spawn_child owns in_fd, out_fd and err_fd only on success, when it has
// closed the parent's copies (except 0, 1 and 2 passed as themselves). On
// failure no child is left running and none of the three has been closed:
// the caller closes them.
struct pex_backend {
  int (*open_in)(pex_pipeline *pipeline, const char *name, int binary);
  int (*open_out)(pex_pipeline *pipeline, const char *name, int binary, int append, int no_follow);
  int (*spawn_child)(pex_pipeline *pipeline, int stage_flags, const char *executable,
                     char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                     int extra_fd, const char **failed_call, int *error_number);
  int (*close_fd)(pex_pipeline *pipeline, int fd);
  int (*wait_child)(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                    int terminate_first, const char **failed_call, int *error_number);
  int (*make_pipe)(pex_pipeline *pipeline, int fds[2], int binary);
  FILE *(*stream_from_fd)(pex_pipeline *pipeline, int fd, int binary);
  FILE *(*stream_to_fd)(pex_pipeline *pipeline, int fd, int binary);
  void (*finish)(pex_pipeline *pipeline);
};
