// SPDX-License-Identifier: MIT
// A program of another project that uses the installed pipeline library: it
// runs the two-stage pipeline `printf 'cherry\napple\nbanana\n' | sort`,
// reads the last stage's output through a stream and checks both statuses.
//
// Built by CMake (find_package(vex CONFIG), target vex::pipeline) or by hand
// with pkg-config (`pkg-config --cflags --libs vex`); see CMakeLists.txt.

#include <sys/wait.h>

#include <cstdio>

#include "pipeline/pex.h"

int main() {
  pex_pipeline *pipeline = pex_create_posix(PEX_PIPED, "two-stage", /*temp_base=*/nullptr);
  int error_number = 0;

  char printf_name[] = "printf";
  char format[] = "cherry\\napple\\nbanana\\n";
  char *printf_argv[] = {printf_name, format, nullptr};
  const char *message = pex_add_stage(pipeline, PEX_LOOKUP_PATH, printf_name, printf_argv,
                                      /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &error_number);
  char sort_name[] = "sort";
  char *sort_argv[] = {sort_name, nullptr};
  if (message == nullptr)
    message = pex_add_stage(pipeline, PEX_LOOKUP_PATH, sort_name, sort_argv,
                            /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &error_number);
  if (message != nullptr) {
    std::fprintf(stderr, "two-stage: %s (error %d)\n", message, error_number);
    pex_release(pipeline);
    return 1;
  }

  // The last stage writes into a pipe that this stream reads; the pipeline
  // owns the stream and closes it on release.
  std::FILE *output = pex_stream_output(pipeline, /*binary=*/0);
  if (output == nullptr) {
    std::fprintf(stderr, "two-stage: no output stream\n");
    pex_release(pipeline);
    return 1;
  }
  char line[256];
  int lines = 0;
  while (std::fgets(line, sizeof line, output) != nullptr) {
    std::printf("%d: %s", ++lines, line);
  }

  int statuses[2] = {-1, -1};
  int waited = pex_get_status(pipeline, 2, statuses);
  pex_release(pipeline);
  for (int status : statuses) {
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "two-stage: a stage failed (raw status %d)\n", status);
      return 1;
    }
  }
  return lines == 3 ? 0 : 1;
}
