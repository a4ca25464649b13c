// SPDX-License-Identifier: MIT
#pragma once
// Operations shared by the pipeline object, its stream operations and the
// backends; called from nowhere else.

#include "pipeline/pex_backend.h"

// A pipeline flag of the library's own, never a caller's: pex_run_single
// sets it on the pipeline it makes, whose one stage is waited for as soon as
// it has started, before anything could signal it. A backend may then hold
// the stage by its id alone (docs/design.md, "Children held by descriptor").
inline constexpr int pex_waited_at_once = 1 << 16;

// A failed step of a call that reports a message and an error number: the
// message (for a backend, the name of the call that failed), returned, and
// the error number, stored in `*error_out`. A null message becomes "", so
// that a backend that names no call still reads as a failure.
inline const char *step_failed(const char *message, int error, int *error_out) {
  *error_out = error;
  return message != nullptr ? message : "";
}

// The file that a non-final stage of a temp-file pipeline writes, or the input
// file of pex_write_input, in `*path`: `name` itself when it is a plain file
// name (nothing made, nothing copied); otherwise new storage the caller
// frees: the temp base joined to `name` under PEX_NAME_IS_SUFFIX, or a new
// empty file made from the temp base or in the temporary directory. 0, or
// the error number when that file cannot be made (`*path` null then).
[[nodiscard]] int pex_temp_name(pex_pipeline *pipeline, int stage_flags, const char *name,
                                const char **path);

// Lets go of next_input_path: frees it when the pipeline owns it, and
// clears it and its ownership.
void pex_drop_next_input_path(pex_pipeline *pipeline);

// Puts `path` on the list of files that release removes; the list takes
// ownership of the string.
void pex_remove_at_release(pex_pipeline *pipeline, char *path);

// Waits for every child not yet waited for, in order of starting, storing
// raw statuses (and CPU times under PEX_TIMING). With `terminate_first` each
// is made to end first, as the backend's wait_child does it. Returns 1 when
// every wait succeeded; otherwise 0, with `*message` and `*error_number`
// from the last failed wait. Every child counts as waited for afterwards,
// also one whose wait failed.
[[nodiscard]] int pex_reap(pex_pipeline *pipeline, int terminate_first, const char **message,
                           int *error_number);
