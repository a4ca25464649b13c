// SPDX-License-Identifier: MIT
#pragma once
// The process pipeline: a chain of child processes connected by pipes or by
// intermediate files, with redirections, streams, exit statuses and CPU times.
//
// Failure messages returned by these operations are static strings the
// caller must not free; a backend that fails without naming the call gives
// the empty string. The pipeline borrows `program_name`, `temp_base` and the
// names passed to it; they must outlive their use (see each operation).
//
// Threads. Different pipelines may be used from different threads at once;
// one pipeline is used by one thread at a time. The library writes no
// process-wide state: not `environ`, not the caller's signal handlers or
// SIGCHLD disposition, and the calling thread's signal mask only for the
// moment of each start. The one state it keeps is its own: the temporary
// directory (pipeline/temp_file.h), chosen on first use and then fixed.
//
// Signals. Stages inherit the caller's signal mask and ignored signals; a
// signal the caller handles is back at its default in the stage. No handler
// of the caller ever runs in a child. A handled signal that interrupts a
// wait does not end it: the wait goes on.
//
// Children. The children are the pipeline's to wait for. A caller that
// reaps one itself (a wait for any child, or SIGCHLD ignored, where the
// system reaps them) loses its status: the pipeline's wait for it fails
// (pex_get_status returns 0, its status reads -1), and release sends it no
// signal, also not to whatever process has its id by then (on POSIX hosts
// without process descriptors, see pipeline/posix_backend.h for the one
// exception).
//
// Blocking. An add-stage call returns once its child has started (in a
// temp-file pipeline, after waiting for the earlier stages, whose file it
// reads); it waits for nothing else, whatever other threads do. When no
// process can be made it retries for 15 s before it fails. pex_get_status,
// pex_collect_times and pex_stream_output on a file block until the
// children end. pex_release blocks at most about pex_release_grace_ms for
// each child nobody waited for. Nothing here ends the process, apart from
// running out of memory (support/alloc.h).
//
// Descriptors. Every descriptor the pipeline makes is 3 or above and
// close-on-exec: a stage gets its standard input, output and error and
// nothing else the pipeline made, also nothing another thread's pipeline
// holds at that moment. The backends' own promises:
// pipeline/posix_backend.h, pipeline/windows_backend.h.
//
// What release removes: every intermediate file, named or made (unless
// PEX_RETAIN_TEMPS), and the input file of pex_write_input when the pipeline
// made its unique name (unless PEX_RETAIN_TEMPS). It never removes a file
// the caller named, a final output file, or a name joined to the temp base
// for pex_write_input. Names the pipeline makes itself are opened so that a
// symbolic link planted in their place is refused.

#include <cstdio>

#include "pipeline/pex_record.h"

#if !defined(_WIN32)
// The free stack, in bytes, that a start needs below the frame that calls an
// add-stage function or pex_run_single on POSIX hosts: the library's frames
// and the child's together, whatever the dynamic linker's debugging or an
// audit module would add, since a start never enters the dynamic linker
// (with the host's own allocator, in a build without sanitizers). A caller
// on a small stack of its own (a fiber, a coroutine, an alternate signal
// stack) needs this much of it free.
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
// streams), ends and reaps the children nobody waited for, removes the files
// named above and frees the pipeline. Reports nothing. Each child nobody
// waited for is asked to end (SIGTERM on POSIX hosts) and given
// pex_release_grace_ms to do so; one that is still running then is ended
// outright (SIGKILL), so release returns even for a child that blocks or
// ignores SIGTERM, and leaves no child unreaped. The stream of
// pex_write_input, when no stage took it, is left open: it is the caller's
// to close, also after release.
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
