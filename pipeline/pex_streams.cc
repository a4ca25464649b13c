#include "pipeline/pex.h"

#include <cerrno>
#include <cstdlib>

#include "pipeline/pex_internal.h"

FILE *pex_write_input(pex_pipeline *pipeline, int stage_flags, const char *input_name) {
  if (pipeline->child_count != 0 || pipeline->next_input_fd > 0 ||
      pipeline->next_input_path != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const char *path = pex_temp_name(pipeline, stage_flags, input_name);
  if (path == nullptr)
    return nullptr;
  FILE *stream = std::fopen(path, (stage_flags & PEX_OUT_BINARY) != 0 ? "wb" : "w");
  if (stream == nullptr) {
    int saved_errno = errno;
    if (path != input_name)
      std::free(const_cast<char *>(path));
    errno = saved_errno;
    return nullptr;
  }
  // The file is not put on the removal list: the pipeline never removes it.
  pipeline->input_stream = stream;
  pipeline->next_input_path = path;
  pipeline->next_input_path_owned = path != input_name ? 1 : 0;
  return stream;
}

FILE *pex_write_input_pipe(pex_pipeline *pipeline, int binary) {
  if (pipeline->child_count > 0 || (pipeline->pipeline_flags & PEX_PIPED) == 0 ||
      pipeline->next_input_fd > 0 || pipeline->next_input_path != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const pex_backend *backend = pipeline->backend;
  binary = binary != 0 ? 1 : 0;
  int fds[2];
  if (backend->make_pipe(pipeline, fds, binary) < 0)
    return nullptr;
  // stream_to_fd makes the write end close-on-exec, so that the first stage
  // does not hold its own input open and sees end of file when the caller
  // closes the stream.
  FILE *stream = backend->stream_to_fd(pipeline, fds[1], binary);
  if (stream == nullptr) {
    int saved_errno = errno;
    backend->close_fd(pipeline, fds[0]);
    backend->close_fd(pipeline, fds[1]);
    errno = saved_errno;
    return nullptr;
  }
  pipeline->next_input_fd = fds[0];
  return stream;
}

FILE *pex_stream_output(pex_pipeline *pipeline, int binary) {
  if (pipeline->next_input_path != nullptr) {
    const char *message;
    int error_number;
    if (!pex_reap(pipeline, /*terminate_first=*/0, &message, &error_number)) {
      errno = error_number;
      return nullptr;
    }
    FILE *stream = std::fopen(pipeline->next_input_path, binary != 0 ? "rb" : "r");
    int saved_errno = errno;
    if (stream != nullptr)
      pipeline->output_stream = stream;
    if (pipeline->next_input_path_owned)
      std::free(const_cast<char *>(pipeline->next_input_path));
    pipeline->next_input_path_owned = 0;
    pipeline->next_input_path = nullptr;
    errno = saved_errno;
    return stream;
  }
  if (pipeline->next_input_fd > 0) {
    // When no stream can be made the read end stays in the record, where
    // release closes it; handing it on would lose the descriptor.
    FILE *stream = pipeline->backend->stream_from_fd(pipeline, pipeline->next_input_fd, binary);
    if (stream != nullptr) {
      pipeline->output_stream = stream;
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
    pipeline->error_stream = stream;
    pipeline->error_pipe_fd = -1;
  }
  return stream;
}
