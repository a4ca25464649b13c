// SPDX-License-Identifier: MIT
#include "pipeline/pex.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/pex_host_internal.h"
#include "pipeline/pex_internal.h"
#include "pipeline/temp_file.h"
#include "support/alloc.h"
#include "support/join.h"

namespace {

// 0 or 1: whether `flags` holds `mask`. The backend takes switches as 0 or 1.
int flag_bit(int flags, int mask) { return (flags & mask) != 0 ? 1 : 0; }

// One add-stage call: what the caller asked for, the descriptors its steps
// set up for the child, and the error number of a failed step.
struct stage_setup {
  pex_pipeline *pipeline;
  int stage_flags;
  const char *output_name;
  const char *ERRNAME;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  char *owned_output = nullptr; // a final stage's joined output path
  int error_number = 0;
};

// Closes what the failed add-stage call opened and frees its output path.
// Descriptors kept in the pipeline are left alone, and nothing the call did to
// the pipeline is undone. A negative descriptor means "nothing to close"; the
// steps before the output open nothing that needs closing.
void undo_stage(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  const pex_backend *backend = pipeline->backend;
  if (setup.in_fd > 0)
    backend->close_fd(pipeline, setup.in_fd);
  if (setup.out_fd >= 0 && setup.out_fd != 1)
    backend->close_fd(pipeline, setup.out_fd);
  if (setup.err_fd >= 0 && setup.err_fd != 2)
    backend->close_fd(pipeline, setup.err_fd);
  std::free(setup.owned_output);
  setup.owned_output = nullptr;
}

// After a failed add-stage call the pipeline is complete (docs/design.md,
// "Reaping"). The call's own descriptors are undone already, in_fd among
// them, which may be the pipe end the pipeline still names; an output pipe it
// made for the next stage goes here.
void complete_after_failure(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  if (pipeline->next_input_fd > 0 && pipeline->next_input_fd != setup.in_fd)
    pipeline->backend->close_fd(pipeline, pipeline->next_input_fd);
  pipeline->next_input_fd = -1;
  pex_drop_next_input_path(pipeline);
}

// Input: the stream of pex_write_input is closed first, so that everything
// written to it is in the file when the stage opens it. Then the previous
// stage's file (once every earlier child has ended), or the descriptor the
// previous stage left.
const char *set_up_input(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  if (pipeline->input_stream != nullptr) {
    FILE *stream = pipeline->input_stream;
    pipeline->input_stream = nullptr;
    if (std::fclose(stream) != 0)
      return step_failed("closing pipeline input file", errno, &setup.error_number);
  }
  if (pipeline->next_input_path == nullptr) {
    setup.in_fd = pipeline->next_input_fd;
    if (setup.in_fd < 0)
      return step_failed("pipeline already complete", 0, &setup.error_number);
    return nullptr;
  }
  const char *message = nullptr;
  int error = 0;
  if (!pex_reap(pipeline, /*terminate_first=*/0, &message, &error))
    return step_failed(message, error, &setup.error_number);
  setup.in_fd = pipeline->backend->open_in(pipeline, pipeline->next_input_path,
                                           flag_bit(setup.stage_flags, PEX_IN_BINARY));
  if (setup.in_fd < 0)
    return step_failed("open temporary file", errno, &setup.error_number);
  pex_drop_next_input_path(pipeline);
  return nullptr;
}

// The final stage's output: the caller's file, the temp base joined to a
// suffix, or the parent's standard output.
const char *set_up_final_output(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  const char *path = setup.output_name;
  if (path == nullptr) {
    setup.out_fd = 1;
  } else if ((setup.stage_flags & PEX_NAME_IS_SUFFIX) != 0) {
    // Without a temp base the list ends at once and the path is empty.
    path = setup.owned_output = join_strings(pipeline->temp_base, setup.output_name, nullptr);
  }
  // Complete from here on, whether or not the rest of the call succeeds.
  pipeline->next_input_fd = -1;
  if (path == nullptr)
    return nullptr;
  // A path joined to the temp base is as predictable as an intermediate
  // file's, and as open to a planted link.
  setup.out_fd = pipeline->backend->open_out(
      pipeline, path, flag_bit(setup.stage_flags, PEX_OUT_BINARY),
      flag_bit(setup.stage_flags, PEX_OUT_APPEND), /*no_follow=*/setup.owned_output != nullptr);
  if (setup.out_fd < 0)
    return step_failed("open temporary output file", errno, &setup.error_number);
  std::free(setup.owned_output);
  setup.owned_output = nullptr;
  return nullptr;
}

// A non-final stage of a piped pipeline writes into a new pipe, whose read
// end the next stage takes.
const char *set_up_output_pipe(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  int fds[2];
  if (pipeline->backend->make_pipe(pipeline, fds, flag_bit(setup.stage_flags, PEX_OUT_BINARY)) < 0)
    return step_failed("pipe", errno, &setup.error_number);
  setup.out_fd = fds[1];
  pipeline->next_input_fd = fds[0];
  return nullptr;
}

// A non-final stage of a temp-file pipeline writes an intermediate file,
// which the next stage reads and release removes (unless PEX_RETAIN_TEMPS).
const char *set_up_output_file(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  const char *path = nullptr;
  if (int error = pex_temp_name(pipeline, setup.stage_flags, setup.output_name, &path))
    return step_failed("could not create temporary file", error, &setup.error_number);
  const bool made = path != setup.output_name;
  bool owned = made;
  if ((pipeline->pipeline_flags & PEX_RETAIN_TEMPS) == 0) {
    // The removal list owns its strings; next_input_path only borrows.
    pex_remove_at_release(pipeline, owned ? const_cast<char *>(path) : checked_strdup(path));
    owned = false;
  }
  pipeline->next_input_path = path;
  pipeline->next_input_path_owned = owned ? 1 : 0;
  // A name the pipeline made may be guessed by another user, who could put
  // a symbolic link there: the open refuses to follow one.
  setup.out_fd =
      pipeline->backend->open_out(pipeline, path, flag_bit(setup.stage_flags, PEX_OUT_BINARY),
                                  flag_bit(setup.stage_flags, PEX_OUT_APPEND),
                                  /*no_follow=*/made ? 1 : 0);
  if (setup.out_fd < 0)
    return step_failed("open temporary output file", errno, &setup.error_number);
  return nullptr;
}

const char *set_up_output(stage_setup &setup) {
  if ((setup.stage_flags & PEX_FINAL) != 0)
    return set_up_final_output(setup);
  if ((setup.pipeline->pipeline_flags & PEX_PIPED) != 0)
    return set_up_output_pipe(setup);
  return set_up_output_file(setup);
}

// Error output: the caller's file, a pipe the caller takes with
// pex_stream_errors, or the parent's standard error.
const char *set_up_error_output(stage_setup &setup) {
  pex_pipeline *pipeline = setup.pipeline;
  const int flags = setup.stage_flags;
  if ((flags & PEX_STDERR_TO_PIPE) != 0 && setup.ERRNAME != nullptr)
    return step_failed("both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, &setup.error_number);
  if (pipeline->error_pipe_fd != -1)
    return step_failed("PEX_STDERR_TO_PIPE used in the middle of pipeline", 0, &setup.error_number);
  if (setup.ERRNAME != nullptr) {
    setup.err_fd =
        pipeline->backend->open_out(pipeline, setup.ERRNAME, flag_bit(flags, PEX_ERR_BINARY),
                                    flag_bit(flags, PEX_ERR_APPEND), /*no_follow=*/0);
    if (setup.err_fd < 0)
      return step_failed("open error file", errno, &setup.error_number);
  } else if ((flags & PEX_STDERR_TO_PIPE) != 0) {
    int fds[2];
    if (pipeline->backend->make_pipe(pipeline, fds, flag_bit(flags, PEX_ERR_BINARY)) < 0)
      return step_failed("pipe", errno, &setup.error_number);
    setup.err_fd = fds[1];
    pipeline->error_pipe_fd = fds[0];
  } else {
    setup.err_fd = 2;
  }
  return nullptr;
}

// Starts the child on the descriptors set up and records it. A failed start
// leaves no child and all three descriptors with us, whatever call failed.
const char *start_stage(stage_setup &setup, const char *executable, char *const *argv,
                        char *const *env) {
  pex_pipeline *pipeline = setup.pipeline;
  // In a piped pipeline the read end of this stage's own output pipe (-1
  // after a final stage).
  int output_read_fd = (pipeline->pipeline_flags & PEX_PIPED) != 0 ? pipeline->next_input_fd : -1;
  const char *call = nullptr;
  int error = 0;
  int pid = pipeline->backend->spawn_child(pipeline, setup.stage_flags, executable, argv, env,
                                           setup.in_fd, setup.out_fd, setup.err_fd, output_read_fd,
                                           &call, &error);
  if (pid < 0)
    return step_failed(call, error, &setup.error_number);
  std::uint64_t count = static_cast<std::uint64_t>(pipeline->child_count) + 1;
  pipeline->child_pids =
      static_cast<int *>(checked_realloc(pipeline->child_pids, count * sizeof(int)));
  pipeline->child_pids[pipeline->child_count++] = pid;
  return nullptr;
}

} // namespace

pex_pipeline *pex_create_native(int pipeline_flags, const char *program_name,
                                const char *temp_base) {
  return pex_create(pipeline_flags, program_name, temp_base, pex_host_backend);
}

pex_pipeline *pex_create(int pipeline_flags, const char *program_name, const char *temp_base,
                         const pex_backend *backend) {
  auto *pipeline = static_cast<pex_pipeline *>(checked_alloc(sizeof(pex_pipeline)));
  pipeline->pipeline_flags = pipeline_flags;
  pipeline->program_name = program_name;
  pipeline->temp_base = temp_base;
  pipeline->next_input_fd = 0;
  pipeline->next_input_path = nullptr;
  pipeline->next_input_path_owned = 0;
  pipeline->error_pipe_fd = -1;
  pipeline->child_count = 0;
  pipeline->child_pids = nullptr;
  pipeline->child_statuses = nullptr;
  pipeline->child_times = nullptr;
  pipeline->waited_count = 0;
  pipeline->input_stream = nullptr;
  pipeline->output_stream = nullptr;
  pipeline->error_stream = nullptr;
  pipeline->temp_file_count = 0;
  pipeline->temp_files = nullptr;
  pipeline->backend = backend;
  pipeline->backend_data = nullptr;
  return pipeline;
}

int pex_temp_name(pex_pipeline *pipeline, int stage_flags, const char *name, const char **path) {
  const char *base = pipeline->temp_base;
  *path = nullptr;
  if (name != nullptr && (stage_flags & PEX_NAME_IS_SUFFIX) == 0) {
    *path = name;
    return 0;
  }
  if (name != nullptr && base != nullptr) {
    *path = join_strings(base, name, nullptr);
    return 0;
  }
  // A unique name: in the temporary directory as new_temp_file makes one,
  // with `name` as its suffix, or the temp base with six "X" made sure at
  // its end.
  char *made;
  int suffix_length = 0;
  if (base == nullptr) {
    made = temp_file_template(/*prefix=*/nullptr, name);
    suffix_length = name != nullptr ? static_cast<int>(std::strlen(name)) : 0;
  } else {
    std::size_t length = std::strlen(base);
    made = length >= 6 && std::strcmp(base + length - 6, "XXXXXX") == 0
               ? checked_strdup(base)
               : join_strings(base, "XXXXXX", nullptr);
  }
  if (create_unique_file(made, suffix_length) != 0) {
    int error = errno;
    std::free(made);
    return error;
  }
  *path = made;
  return 0;
}

const char *pex_add_stage_env(pex_pipeline *pipeline, int stage_flags, const char *executable,
                              char *const *argv, char *const *env, const char *output_name,
                              const char *ERRNAME, int *error_number) {
  stage_setup setup{.pipeline = pipeline,
                    .stage_flags = stage_flags,
                    .output_name = output_name,
                    .ERRNAME = ERRNAME};
  const char *message = set_up_input(setup);
  if (message == nullptr)
    message = set_up_output(setup);
  if (message == nullptr)
    message = set_up_error_output(setup);
  if (message == nullptr)
    message = start_stage(setup, executable, argv, env);
  if (message != nullptr) {
    undo_stage(setup);
    complete_after_failure(setup);
    *error_number = setup.error_number;
  }
  return message;
}

const char *pex_add_stage(pex_pipeline *pipeline, int stage_flags, const char *executable,
                          char *const *argv, const char *output_name, const char *ERRNAME,
                          int *error_number) {
  return pex_add_stage_env(pipeline, stage_flags, executable, argv, /*env=*/nullptr, output_name,
                           ERRNAME, error_number);
}

void pex_drop_next_input_path(pex_pipeline *pipeline) {
  // The pipeline holds the name as const, since it borrows most names; one
  // that the pipeline made and still owns is freed here, and only here.
  if (pipeline->next_input_path_owned)
    std::free(const_cast<char *>(pipeline->next_input_path));
  pipeline->next_input_path_owned = 0;
  pipeline->next_input_path = nullptr;
}

void pex_remove_at_release(pex_pipeline *pipeline, char *path) {
  std::uint64_t count = static_cast<std::uint64_t>(pipeline->temp_file_count) + 1;
  pipeline->temp_files =
      static_cast<char **>(checked_realloc(pipeline->temp_files, count * sizeof(char *)));
  pipeline->temp_files[pipeline->temp_file_count++] = path;
}

int pex_reap(pex_pipeline *pipeline, int terminate_first, const char **message, int *error_number) {
  if (pipeline->waited_count == pipeline->child_count)
    return 1;
  std::uint64_t count = static_cast<std::uint64_t>(pipeline->child_count);
  pipeline->child_statuses =
      static_cast<int *>(checked_realloc(pipeline->child_statuses, count * sizeof(int)));
  // Times are taken only while PEX_TIMING is set, that is only into an array
  // resized in this pass: release clears the flag and may find a shorter
  // array from an earlier pass, which must not be written past.
  const bool timing = (pipeline->pipeline_flags & PEX_TIMING) != 0;
  if (timing)
    pipeline->child_times = static_cast<pex_stage_times *>(
        checked_realloc(pipeline->child_times, count * sizeof(pex_stage_times)));

  int all_waited = 1;
  for (int i = pipeline->waited_count; i < pipeline->child_count; ++i) {
    pex_stage_times *times = timing ? &pipeline->child_times[i] : nullptr;
    if (pipeline->backend->wait_child(pipeline, pipeline->child_pids[i],
                                      &pipeline->child_statuses[i], times, terminate_first, message,
                                      error_number) < 0) {
      // A child whose wait failed gets the status -1, which reads as neither
      // an exit nor a signal, and zero times.
      all_waited = 0;
      pipeline->child_statuses[i] = -1;
      if (times != nullptr)
        *times = pex_stage_times{};
    }
  }
  pipeline->waited_count = pipeline->child_count;
  return all_waited;
}

// pex_get_status, pex_collect_times and release wait for every child that
// nobody has waited for yet, also when an earlier wait pass (a temp-file stage
// reading its predecessor's file, or pex_stream_output on a file) made the
// arrays before the last stages were started. After the wait the arrays hold
// exactly child_count entries, so the copies below stay within them.

int pex_get_status(pex_pipeline *pipeline, int n, int *statuses) {
  const char *message = nullptr;
  int error_number = 0;
  if (!pex_reap(pipeline, /*terminate_first=*/0, &message, &error_number))
    return 0;
  int copied = n < pipeline->child_count ? n : pipeline->child_count;
  for (int i = copied < 0 ? 0 : copied; i < n; ++i)
    statuses[i] = 0;
  if (copied > 0)
    std::memcpy(statuses, pipeline->child_statuses, static_cast<std::size_t>(copied) * sizeof(int));
  return 1;
}

int pex_collect_times(pex_pipeline *pipeline, int n, pex_stage_times *times) {
  const char *message = nullptr;
  int error_number = 0;
  if (!pex_reap(pipeline, /*terminate_first=*/0, &message, &error_number))
    return 0;
  if (pipeline->child_times == nullptr)
    return 0;
  int copied = n < pipeline->child_count ? n : pipeline->child_count;
  for (int i = copied < 0 ? 0 : copied; i < n; ++i)
    times[i] = pex_stage_times{};
  if (copied > 0)
    std::memcpy(times, pipeline->child_times,
                static_cast<std::size_t>(copied) * sizeof(pex_stage_times));
  return 1;
}

void pex_release(pex_pipeline *pipeline) {
  const pex_backend *backend = pipeline->backend;
  // Pipe ends and read streams go first, so that children blocked on them see
  // end of file or a broken pipe before they are waited for.
  if (pipeline->next_input_fd > 0)
    backend->close_fd(pipeline, pipeline->next_input_fd);
  if (pipeline->error_pipe_fd > 0)
    backend->close_fd(pipeline, pipeline->error_pipe_fd);
  if (pipeline->output_stream != nullptr)
    std::fclose(pipeline->output_stream);
  if (pipeline->error_stream != nullptr)
    std::fclose(pipeline->error_stream);

  if (pipeline->waited_count < pipeline->child_count) {
    const char *message = nullptr;
    int error_number = 0;
    pipeline->pipeline_flags &= ~PEX_TIMING;
    (void)pex_reap(pipeline, /*terminate_first=*/1, &message, &error_number);
  }

  pex_drop_next_input_path(pipeline);
  std::free(pipeline->child_pids);
  std::free(pipeline->child_statuses);
  std::free(pipeline->child_times);
  for (int i = 0; i < pipeline->temp_file_count; ++i) {
    pex_remove_file(pipeline->temp_files[i]);
    std::free(pipeline->temp_files[i]);
  }
  std::free(pipeline->temp_files);
  if (backend->finish != nullptr)
    backend->finish(pipeline);
  std::free(pipeline);
}

const char *pex_run_single(int stage_flags, const char *executable, char *const *argv,
                           const char *program_name, const char *output_name, const char *ERRNAME,
                           int *status, int *error_number) {
  pex_pipeline *pipeline =
      pex_create(pex_waited_at_once, program_name, /*temp_base=*/nullptr, pex_host_backend);
  const char *message =
      pex_add_stage(pipeline, stage_flags, executable, argv, output_name, ERRNAME, error_number);
  if (message == nullptr && !pex_get_status(pipeline, 1, status)) {
    *error_number = 0;
    message = "pex_get_status failed";
  }
  pex_release(pipeline);
  return message;
}
