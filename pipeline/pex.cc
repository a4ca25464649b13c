#include "pipeline/pex.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/pex_host.h"
#include "pipeline/pex_internal.h"
#include "pipeline/temp_file.h"
#include "support/alloc.h"
#include "support/join.h"

namespace {

// 0 or 1: whether `flags` holds `mask`. The backend takes switches as 0 or 1.
int flag_bit(int flags, int mask) { return (flags & mask) != 0 ? 1 : 0; }

// The descriptors and the owned output path of one add-stage call.
struct stage_setup {
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  char *owned_output = nullptr; // a final stage's joined output path
};

// Closes what the failed add-stage call opened and frees its output path.
// Descriptors kept in the record are left alone, and nothing the call did to
// the record is undone. A negative descriptor means "nothing to close".
void undo_stage(pex_pipeline *pipeline, stage_setup &setup) {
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

// Stores `error_number`, runs the clean-up and returns `message`.
const char *fail_stage(pex_pipeline *pipeline, stage_setup &setup, const char *message,
                       int error_number, int *error_number_out) {
  undo_stage(pipeline, setup);
  *error_number_out = error_number;
  return message;
}

// A backend that failed without naming the call still failed: the message
// must not be null, which would read as success.
const char *named(const char *message) { return message != nullptr ? message : ""; }

} // namespace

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

const char *pex_temp_name(pex_pipeline *pipeline, int stage_flags, const char *name) {
  const char *base = pipeline->temp_base;
  if (name != nullptr) {
    if ((stage_flags & PEX_NAME_IS_SUFFIX) == 0)
      return name;
    if (base != nullptr)
      return join_strings(base, name, nullptr);
    return new_temp_file_with_suffix(name);
  }
  if (base == nullptr)
    return new_temp_file_with_suffix(nullptr);

  std::size_t length = std::strlen(base);
  char *path = length >= 6 && std::strcmp(base + length - 6, "XXXXXX") == 0
                   ? checked_strdup(base)
                   : join_strings(base, "XXXXXX", nullptr);
  if (pex_make_unique_file(path, 0) != 0) {
    int saved_errno = errno;
    std::free(path);
    errno = saved_errno;
    return nullptr;
  }
  return path;
}

const char *pex_add_stage_env(pex_pipeline *pipeline, int stage_flags, const char *executable,
                              char *const *argv, char *const *env, const char *output_name,
                              const char *ERRNAME, int *error_number) {
  const pex_backend *backend = pipeline->backend;
  stage_setup setup;
  const char *message = nullptr;

  // The stream of pex_write_input is closed first, so that everything written
  // to it is in the file when the stage opens it.
  if (pipeline->input_stream != nullptr) {
    FILE *stream = pipeline->input_stream;
    pipeline->input_stream = nullptr;
    if (std::fclose(stream) != 0) {
      *error_number = errno;
      return "closing pipeline input file";
    }
  }

  // Input: the previous stage's file (once every earlier child has ended), or
  // the descriptor the previous stage left.
  if (pipeline->next_input_path != nullptr) {
    if (!pex_reap(pipeline, /*terminate_first=*/0, &message, error_number))
      return named(message);
    setup.in_fd =
        backend->open_in(pipeline, pipeline->next_input_path, flag_bit(stage_flags, PEX_IN_BINARY));
    if (setup.in_fd < 0) {
      *error_number = errno;
      return "open temporary file";
    }
    if (pipeline->next_input_path_owned)
      std::free(const_cast<char *>(pipeline->next_input_path));
    pipeline->next_input_path_owned = 0;
    pipeline->next_input_path = nullptr;
  } else {
    setup.in_fd = pipeline->next_input_fd;
    if (setup.in_fd < 0) {
      *error_number = 0;
      return "pipeline already complete";
    }
  }

  // Output.
  const int out_binary = flag_bit(stage_flags, PEX_OUT_BINARY);
  if ((stage_flags & PEX_FINAL) != 0) {
    const char *path = nullptr;
    if (output_name == nullptr) {
      setup.out_fd = 1;
    } else if ((stage_flags & PEX_NAME_IS_SUFFIX) != 0) {
      // Without a temp base the list ends at once and the path is empty.
      setup.owned_output = join_strings(pipeline->temp_base, output_name, nullptr);
      path = setup.owned_output;
    } else {
      path = output_name;
    }
    // Complete from here on, whether or not the rest of the call succeeds.
    pipeline->next_input_fd = -1;
    if (path != nullptr) {
      // A path joined to the temp base is as predictable as an intermediate
      // file's, and as open to a planted link.
      setup.out_fd =
          backend->open_out(pipeline, path, out_binary, flag_bit(stage_flags, PEX_OUT_APPEND),
                            /*no_follow=*/setup.owned_output != nullptr ? 1 : 0);
      if (setup.out_fd < 0)
        return fail_stage(pipeline, setup, "open temporary output file", errno, error_number);
      std::free(setup.owned_output);
      setup.owned_output = nullptr;
    }
  } else if ((pipeline->pipeline_flags & PEX_PIPED) != 0) {
    int fds[2];
    if (backend->make_pipe(pipeline, fds, out_binary) < 0) {
      int saved_errno = errno;
      // The clean-up closes in_fd. When that is the pipe end the record holds,
      // the record lets go of it too, so that no later stage is handed the
      // closed descriptor and release does not close it again: the pipeline
      // is then complete, and further stages fail with "pipeline already
      // complete".
      if (setup.in_fd > 0 && setup.in_fd == pipeline->next_input_fd)
        pipeline->next_input_fd = -1;
      return fail_stage(pipeline, setup, "pipe", saved_errno, error_number);
    }
    setup.out_fd = fds[1];
    pipeline->next_input_fd = fds[0];
  } else {
    const char *path = pex_temp_name(pipeline, stage_flags, output_name);
    if (path == nullptr)
      return fail_stage(pipeline, setup, "could not create temporary file", 0, error_number);
    const int made = path != output_name ? 1 : 0;
    int owned = made;
    if ((pipeline->pipeline_flags & PEX_RETAIN_TEMPS) == 0) {
      // The removal list owns its strings; next_input_path only borrows.
      pex_remove_at_release(pipeline, owned ? const_cast<char *>(path) : checked_strdup(path));
      owned = 0;
    }
    pipeline->next_input_path = path;
    pipeline->next_input_path_owned = owned;
    // A name the pipeline made may be guessed by another user, who could put
    // a symbolic link there: the open refuses to follow one.
    setup.out_fd = backend->open_out(pipeline, path, out_binary,
                                     flag_bit(stage_flags, PEX_OUT_APPEND), /*no_follow=*/made);
    if (setup.out_fd < 0)
      return fail_stage(pipeline, setup, "open temporary output file", errno, error_number);
  }

  // Error output.
  if ((stage_flags & PEX_STDERR_TO_PIPE) != 0 && ERRNAME != nullptr)
    return fail_stage(pipeline, setup, "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0,
                      error_number);
  if (pipeline->error_pipe_fd != -1)
    return fail_stage(pipeline, setup, "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0,
                      error_number);
  const int err_binary = flag_bit(stage_flags, PEX_ERR_BINARY);
  if (ERRNAME != nullptr) {
    setup.err_fd = backend->open_out(pipeline, ERRNAME, err_binary,
                                     flag_bit(stage_flags, PEX_ERR_APPEND), /*no_follow=*/0);
    if (setup.err_fd < 0)
      return fail_stage(pipeline, setup, "open error file", errno, error_number);
  } else if ((stage_flags & PEX_STDERR_TO_PIPE) != 0) {
    int fds[2];
    if (backend->make_pipe(pipeline, fds, err_binary) < 0)
      return fail_stage(pipeline, setup, "pipe", errno, error_number);
    setup.err_fd = fds[1];
    pipeline->error_pipe_fd = fds[0];
  } else {
    setup.err_fd = 2;
  }

  // In a piped pipeline the read end of this stage's own output pipe (or -1
  // after a final stage) must not stay open in the child.
  int extra_fd = (pipeline->pipeline_flags & PEX_PIPED) != 0 ? pipeline->next_input_fd : -1;
  int pid = backend->spawn_child(pipeline, stage_flags, executable, argv, env, setup.in_fd,
                                 setup.out_fd, setup.err_fd, extra_fd, &message, error_number);
  if (pid < 0) {
    // A failed start leaves no child and all three descriptors with us,
    // whatever call failed.
    undo_stage(pipeline, setup);
    return named(message);
  }

  std::uint64_t count = static_cast<std::uint64_t>(pipeline->child_count) + 1;
  pipeline->child_pids =
      static_cast<int *>(checked_realloc(pipeline->child_pids, count * sizeof(int)));
  pipeline->child_pids[pipeline->child_count++] = pid;
  return nullptr;
}

const char *pex_add_stage(pex_pipeline *pipeline, int stage_flags, const char *executable,
                          char *const *argv, const char *output_name, const char *ERRNAME,
                          int *error_number) {
  return pex_add_stage_env(pipeline, stage_flags, executable, argv, /*env=*/nullptr, output_name,
                           ERRNAME, error_number);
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
  const char *message;
  int error_number;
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
  const char *message;
  int error_number;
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
    const char *message;
    int error_number;
    pipeline->pipeline_flags &= ~PEX_TIMING;
    (void)pex_reap(pipeline, /*terminate_first=*/1, &message, &error_number);
  }

  if (pipeline->next_input_path_owned)
    std::free(const_cast<char *>(pipeline->next_input_path));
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
  pex_pipeline *pipeline = pex_create_native(0, program_name, /*temp_base=*/nullptr);
  const char *message =
      pex_add_stage(pipeline, stage_flags, executable, argv, output_name, ERRNAME, error_number);
  if (message == nullptr && !pex_get_status(pipeline, 1, status)) {
    *error_number = 0;
    message = "pex_get_status failed";
  }
  pex_release(pipeline);
  return message;
}
