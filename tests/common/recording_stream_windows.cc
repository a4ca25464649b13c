// SPDX-License-Identifier: MIT
// The Microsoft C runtime makes no stream of the caller's own making, so the
// recording backend's streams are real ones on the null device, and their
// closes are seen on the way in: the recording backend's library links every
// test program with --wrap=fclose, which sends each fclose of the program
// (the pipeline's, the test's, GoogleTest's) to __wrap_fclose here. A stream
// of the backend's is struck from the table and reported closed before the C
// runtime closes it; any other stream passes straight through.

#include "tests/common/recording_stream.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

extern "C" {
int __real_fclose(FILE *stream);
int __wrap_fclose(FILE *stream);
}

namespace vex_test {

namespace {

struct OpenStream {
  FILE *stream;
  RecordingBackend *backend;
  int fd;
};

// The backend's streams not yet closed. Never destroyed: an fclose may come
// while the program ends, after the destructors of statics ran. The lock
// guards it against an fclose on another thread.
std::vector<OpenStream> &open_streams() {
  static auto *streams = new std::vector<OpenStream>;
  return *streams;
}
SRWLOCK streams_lock = SRWLOCK_INIT;

// Strikes `stream` from the table; true, with its entry in `*entry`, when it
// was one of the backend's.
bool forget(FILE *stream, OpenStream *entry) {
  bool found = false;
  AcquireSRWLockExclusive(&streams_lock);
  std::vector<OpenStream> &streams = open_streams();
  for (auto it = streams.begin(); it != streams.end(); ++it)
    if (it->stream == stream) {
      *entry = *it;
      streams.erase(it);
      found = true;
      break;
    }
  ReleaseSRWLockExclusive(&streams_lock);
  return found;
}

} // namespace

FILE *recording_stream_open(RecordingBackend &backend, int fd, const char *mode) {
  // A descriptor of its own, not inheritable, as the pipeline's are.
  int null_fd = _open("NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
  FILE *stream = null_fd >= 0 ? _fdopen(null_fd, mode) : nullptr;
  if (stream == nullptr)
    std::abort();
  AcquireSRWLockExclusive(&streams_lock);
  open_streams().push_back({stream, &backend, fd});
  ReleaseSRWLockExclusive(&streams_lock);
  return stream;
}

} // namespace vex_test

// The account comes first, outside the lock, which is not reentrant: the
// backend may report a violation there.
int __wrap_fclose(FILE *stream) {
  vex_test::OpenStream entry;
  if (vex_test::forget(stream, &entry))
    vex_test::recording_stream_closed(*entry.backend, entry.fd);
  return __real_fclose(stream);
}
