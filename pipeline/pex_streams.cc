// SPDX-License-Identifier: MIT
#include "pipeline/pex.h"

#include <cerrno>
#include <cstdlib>

#include "pipeline/pex_host_internal.h"
#include "pipeline/pex_internal.h"

namespace {

// The pipeline holds one output and one error stream. One handed out earlier
// (for an earlier stage: a stage may follow pex_stream_output on a file, or
// a taken error pipe) is closed, not lost.
void replace_stream(FILE **held, FILE *stream) {
  if (*held != nullptr)
    std::fclose(*held);
  *held = stream;
}

// The work of the three calls below, each with the stream in `*stream`.
// 0, or the error number, with `*stream` left null; the call sets errno.

// The file of pex_write_input and a stream writing it.
int open_input_file(pex_pipeline *pipeline, int stage_flags, const char *input_name,
                    FILE **stream) {
  const char *path = nullptr;
  if (int error = pex_temp_name(pipeline, stage_flags, input_name, &path))
    return error;
  // Made here: a new string. Unique: a new file with a name of its own (no
  // name given, or a suffix without a temp base); nobody but this pipeline
  // knows it, so nobody else could remove it.
  const bool made = path != input_name;
  const bool unique = made && (input_name == nullptr || pipeline->temp_base == nullptr);
  *stream = pex_open_file_stream(path, /*writing=*/true, (stage_flags & PEX_OUT_BINARY) != 0,
                                 /*no_follow=*/made);
  if (*stream == nullptr) {
    int error = errno;
    if (unique)
      pex_remove_file(path);
    if (made)
      std::free(const_cast<char *>(path));
    return error;
  }
  // A unique name goes to the removal list, which then owns the string.
  const bool removed = unique && (pipeline->pipeline_flags & PEX_RETAIN_TEMPS) == 0;
  if (removed)
    pex_remove_at_release(pipeline, const_cast<char *>(path));
  pipeline->input_stream = *stream;
  pipeline->next_input_path = path;
  pipeline->next_input_path_owned = made && !removed ? 1 : 0;
  return 0;
}

// The pipe of pex_write_input_pipe and a stream on its write end.
int open_input_pipe(pex_pipeline *pipeline, int binary, FILE **stream) {
  const pex_backend *backend = pipeline->backend;
  int fds[2];
  if (backend->make_pipe(pipeline, fds, binary) < 0)
    return errno;
  // stream_to_fd makes the write end close-on-exec: the first stage must
  // not hold its own input open (docs/design.md, "Descriptors").
  *stream = backend->stream_to_fd(pipeline, fds[1], binary);
  if (*stream == nullptr) {
    int error = errno;
    backend->close_fd(pipeline, fds[0]);
    backend->close_fd(pipeline, fds[1]);
    return error;
  }
  pipeline->next_input_fd = fds[0];
  return 0;
}

// The last stage's output file, once every child has ended; the pipeline
// lets go of its name whether or not it opens. A failed wait gives its error
// number, which may be 0.
int open_output_file(pex_pipeline *pipeline, int binary, FILE **stream) {
  const char *message = nullptr;
  int error = 0;
  if (!pex_reap(pipeline, /*terminate_first=*/0, &message, &error))
    return error;
  *stream = pex_open_file_stream(pipeline->next_input_path, /*writing=*/false, binary != 0,
                                 /*no_follow=*/false);
  if (*stream == nullptr)
    error = errno;
  else
    replace_stream(&pipeline->output_stream, *stream);
  pex_drop_next_input_path(pipeline);
  return error;
}

} // namespace

FILE *pex_write_input(pex_pipeline *pipeline, int stage_flags, const char *input_name) {
  // Only in a new pipeline: no stage, no input chosen, not complete. An
  // input stream no stage took yet is an input chosen, even after
  // pex_stream_output has read its file.
  if (pipeline->child_count != 0 || pipeline->next_input_fd != 0 ||
      pipeline->next_input_path != nullptr || pipeline->input_stream != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *stream = nullptr;
  int error = open_input_file(pipeline, stage_flags, input_name, &stream);
  if (stream == nullptr)
    errno = error;
  return stream;
}

FILE *pex_write_input_pipe(pex_pipeline *pipeline, int binary) {
  // As for pex_write_input; a pipeline that pex_stream_output made complete
  // (next_input_fd -1) is no longer new either.
  if (pipeline->child_count > 0 || (pipeline->pipeline_flags & PEX_PIPED) == 0 ||
      pipeline->next_input_fd != 0 || pipeline->next_input_path != nullptr ||
      pipeline->input_stream != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *stream = nullptr;
  int error = open_input_pipe(pipeline, binary != 0 ? 1 : 0, &stream);
  if (stream == nullptr)
    errno = error;
  return stream;
}

FILE *pex_stream_output(pex_pipeline *pipeline, int binary) {
  if (pipeline->next_input_path != nullptr) {
    FILE *stream = nullptr;
    int error = open_output_file(pipeline, binary, &stream);
    if (stream == nullptr)
      errno = error;
    return stream;
  }
  if (pipeline->next_input_fd > 0) {
    // When no stream can be made the read end stays in the pipeline, where
    // release closes it; handing it on would lose the descriptor.
    FILE *stream = pipeline->backend->stream_from_fd(pipeline, pipeline->next_input_fd, binary);
    if (stream != nullptr) {
      replace_stream(&pipeline->output_stream, stream);
      pipeline->next_input_fd = -1;
    }
    return stream;
  }
  return nullptr;
}

FILE *pex_stream_errors(pex_pipeline *pipeline, int binary) {
  if (pipeline->error_pipe_fd <= 0)
    return nullptr;
  // As for the output: without a stream the read end stays pending, and
  // release closes it.
  FILE *stream = pipeline->backend->stream_from_fd(pipeline, pipeline->error_pipe_fd, binary);
  if (stream != nullptr) {
    replace_stream(&pipeline->error_stream, stream);
    pipeline->error_pipe_fd = -1;
  }
  return stream;
}
