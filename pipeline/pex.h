// SPDX-License-Identifier: MIT
#pragma once
// The process pipeline: a chain of child processes connected by pipes or by
// intermediate files, with redirections, streams, exit statuses and CPU
// times. Its promises follow; docs/design.md gives the reasons.
//
// Failure messages are static strings the caller must not free (the empty
// string from a backend that names no call). The pipeline borrows
// `program_name`, `temp_base` and the names passed to it; they must outlive
// their use (see each operation).
//
// - Threads: different pipelines may be used from different threads at
//   once, one pipeline by one thread at a time. The library writes no
//   process-wide state (not `environ`, the caller's signal handlers or
//   SIGCHLD disposition), and the calling thread's signal mask only during a
//   start. The temporary directory (pipeline/temp_file.h) is chosen once.
// - Signals: a stage inherits the caller's mask and ignored signals, with
//   each signal the caller handles back at its default; no handler of the
//   caller runs in a child. A handled signal does not end a wait.
// - Children are the pipeline's to wait for. One the caller reaps itself (a
//   wait for any child, SIGCHLD ignored) loses its status: pex_get_status
//   returns 0, and later calls read -1 for it; release signals neither it
//   nor a process that took its id (one exception: pipeline/posix_backend.h).
// - Blocking: an add-stage call returns once its child has started (in a
//   temp-file pipeline, the earlier stages ended), whatever other threads
//   do; on POSIX hosts, when no process can be made, it retries for 15 s.
//   pex_get_status, pex_collect_times and pex_stream_output on a file wait
//   for the children; pex_release at most about pex_release_grace_ms for
//   each child nobody waited for. Nothing here ends the process, but
//   running out of memory (support/alloc.h).
// - Descriptors: every one the pipeline makes is 3 or above and
//   close-on-exec; a stage gets its standard input, output and error and
//   nothing else of any pipeline's. Each backend's own promises:
//   pipeline/posix_backend.h, pipeline/windows_backend.h.
// - Files: a name the pipeline makes or predicts (the temp base joined to a
//   suffix, an intermediate file, the file of pex_write_input when the
//   pipeline names it) is opened without waiting for what is there: a
//   symbolic link, a directory or a FIFO planted in its place makes the
//   call fail at once with its usual message. A final output or error file
//   the caller names is opened as given. What release removes is said at
//   pex_release.

#include <cstdio>

#include "pipeline/pex_backend.h"

#if !defined(_WIN32)
// The free stack, in bytes, that a start needs below the frame that calls an
// add-stage function or pex_run_single on POSIX hosts, the child's included,
// whatever the dynamic linker's debugging or an audit module would add (with
// the host's own allocator, in a build without sanitizers): what a caller on
// a stack of its own (a fiber, a coroutine, an alternate signal stack) needs.
inline constexpr int pex_start_stack = 4096;
#endif

// A new pipeline bound to `backend`; never null. Nothing is copied.
[[nodiscard]] pex_pipeline *pex_create(int pipeline_flags, const char *program_name,
                                       const char *temp_base, const pex_backend *backend);

#if !defined(_WIN32)
// pex_create with posix_backend (POSIX hosts).
[[nodiscard]] pex_pipeline *pex_create_posix(int pipeline_flags, const char *program_name,
                                             const char *temp_base);
#endif

// pex_create with the host's own backend: posix_backend on POSIX hosts,
// windows_backend (pipeline/windows_backend.h) on Windows.
[[nodiscard]] pex_pipeline *pex_create_native(int pipeline_flags, const char *program_name,
                                              const char *temp_base);

// Starts one stage running `executable` with `argv` and `env` (null: the
// parent's environment). Its output goes to the next stage, or, with
// PEX_FINAL, to `output_name` (null: the parent's stdout); its error output to
// `ERRNAME`, to a pipe (PEX_STDERR_TO_PIPE), or to the parent's stderr.
// Returns null when the child started; otherwise a failure message, with the
// system's error number (0 for a misuse) in `*error_number`. An intermediate
// file that cannot be made is such a failure: "could not create temporary
// file" with the system's error. A failed call leaves the pipeline complete:
// what the next stage would have read is gone, so later add-stage calls
// fail with "pipeline already complete"; the children started so far are
// waited for and released as usual.
[[nodiscard]] const char *pex_add_stage_env(pex_pipeline *pipeline, int stage_flags,
                                            const char *executable, char *const *argv,
                                            char *const *env, const char *output_name,
                                            const char *ERRNAME, int *error_number);

// pex_add_stage_env with the parent's environment.
[[nodiscard]] const char *pex_add_stage(pex_pipeline *pipeline, int stage_flags,
                                        const char *executable, char *const *argv,
                                        const char *output_name, const char *ERRNAME,
                                        int *error_number);

// Copies the raw wait statuses of the first `n` children into `statuses`,
// waiting for the children first if nobody has; entries beyond the children
// are 0. Returns 1, or 0 when a wait failed (`statuses` untouched then).
[[nodiscard]] int pex_get_status(pex_pipeline *pipeline, int n, int *statuses);

// As pex_get_status for CPU times; 0 also when the pipeline has no times
// (made without PEX_TIMING).
[[nodiscard]] int pex_collect_times(pex_pipeline *pipeline, int n, pex_stage_times *times);

// Closes what the pipeline still holds (pipe ends, the output and error
// streams), ends and reaps the children nobody waited for, removes files and
// frees the pipeline. Reports nothing. Each child nobody waited for is asked
// to end (SIGTERM on POSIX hosts) and given pex_release_grace_ms; one still
// running then is ended outright (SIGKILL), so release returns even for a
// child that blocks or ignores SIGTERM, and leaves no child unreaped.
// Removed: every intermediate file, named or made, and the input file of
// pex_write_input when the pipeline made its unique name (both unless
// PEX_RETAIN_TEMPS); never another file the caller named, a final output
// file, or a name joined to the temp base for pex_write_input. The stream
// of pex_write_input, when no stage took it, is left open: the caller's to
// close, also after release.
void pex_release(pex_pipeline *pipeline);

// Runs one stage and waits for it. Null on success with the raw wait status
// in `*status`; otherwise a failure message and `*error_number`, and
// `*status` is not written.
[[nodiscard]] const char *pex_run_single(int stage_flags, const char *executable, char *const *argv,
                                         const char *program_name, const char *output_name,
                                         const char *ERRNAME, int *status, int *error_number);

// A write stream feeding the first stage through a file (named by
// `input_name` as an output name would be, or made by the pipeline). Only
// before the first stage; null with errno set otherwise (EINVAL for misuse,
// the system's error when the file cannot be made).
// The next add-stage call closes the stream. A file with a unique name that
// the pipeline made is removed at release (unless PEX_RETAIN_TEMPS); a name
// the caller gave, or the temp base joined to it, is left alone.
[[nodiscard]] FILE *pex_write_input(pex_pipeline *pipeline, int stage_flags,
                                    const char *input_name);

// A write stream on a pipe to the first stage of a piped pipeline; the caller
// owns and closes it. Null with errno set (EINVAL for misuse).
[[nodiscard]] FILE *pex_write_input_pipe(pex_pipeline *pipeline, int binary);

// A read stream on the last stage's output (instead of PEX_FINAL); owned by
// the pipeline and closed at release. Null when there is nothing to read.
// The pipeline holds one output stream: a second call (after a stage added
// behind an output file) closes the stream the first returned.
[[nodiscard]] FILE *pex_stream_output(pex_pipeline *pipeline, int binary);

// A read stream on the pending error pipe of a PEX_STDERR_TO_PIPE stage;
// owned by the pipeline. Null when no error pipe is pending. The pipeline
// holds one error stream: a second call, for a later stage, closes the
// stream the first returned.
[[nodiscard]] FILE *pex_stream_errors(pex_pipeline *pipeline, int binary);
