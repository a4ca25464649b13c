// SPDX-License-Identifier: MIT
#include "tests/common/recording_stream.h"

#include <sys/types.h>

#include <cstdlib>

namespace vex_test {

namespace {

// A stream's cookie: the backend and the descriptor the stream owns.
struct Cookie {
  RecordingBackend *backend;
  int fd;
};

// Returning 0 reads as end of file, and claiming all `size` bytes written means the stream never
// reports a write error.
ssize_t stream_read(void *, char *, std::size_t) { return 0; }
ssize_t stream_write(void *, const char *, std::size_t size) { return static_cast<ssize_t>(size); }
// Run by fclose: reports the close to the backend, then frees the Cookie that
// recording_stream_open allocated for this stream.
int stream_close(void *cookie) {
  Cookie *c = static_cast<Cookie *>(cookie);
  recording_stream_closed(*c->backend, c->fd);
  delete c;
  return 0;
}

} // namespace

FILE *recording_stream_open(RecordingBackend &backend, int fd, const char *mode) {
  // With no seek function, the stream cannot be repositioned.
  cookie_io_functions_t io = {stream_read, stream_write, nullptr, stream_close};
  FILE *stream = fopencookie(new Cookie{&backend, fd}, mode, io);
  if (stream == nullptr)
    std::abort();
  return stream;
}

} // namespace vex_test
