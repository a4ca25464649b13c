// SPDX-License-Identifier: MIT
#pragma once
// The recording backend's streams, one file per host: recording_stream_posix.cc
// (a stream of the C library's own making, with fopencookie) and
// recording_stream_windows.cc (a C runtime stream on the null device whose
// close the test program's every fclose reports, through the linker's
// --wrap=fclose on the recording backend's library).

#include <cstdio>

namespace vex_test {

class RecordingBackend;

// A real stream standing for the backend's descriptor `fd`, opened in `mode`
// ("r", "rb", "w" or "wb"): reads give end of file and writes are
// swallowed. Closing it with fclose calls recording_stream_closed(backend,
// fd), once. Never null: a stream that cannot be made ends the program.
FILE *recording_stream_open(RecordingBackend &backend, int fd, const char *mode);

// The backend's account of the close of its stream on `fd`; defined with the
// backend, in recording_backend.cc.
void recording_stream_closed(RecordingBackend &backend, int fd);

} // namespace vex_test
