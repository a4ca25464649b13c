// SPDX-License-Identifier: MIT
// The Windows side of driver/host.h. The programs start at wmain (they are
// linked with -municode), so the C runtime splits the UTF-16 command line by
// its usual rules and every argument arrives whole, whatever the ANSI code
// page could spell; here they become UTF-8. The program path is the file the
// system loaded, from GetModuleFileNameW.

#include "driver/host.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/alloc.h"
#include "support/wide.h"

extern "C" int wmain(int argc, wchar_t **wide_argv) {
  // Kept until the process ends, as the driver keeps every string it uses.
  auto **argv =
      static_cast<char **>(checked_zalloc(static_cast<std::uint64_t>(argc) + 1, sizeof(char *)));
  for (int i = 0; i < argc; ++i) {
    argv[i] = utf8_from_wide(wide_argv[i]);
    if (argv[i] == nullptr) {
      // An unpaired surrogate: Windows lets a name hold one, UTF-8 cannot
      // spell it, and passing on anything else would name another file.
      std::fprintf(stderr, "%s: argument %d is not valid UTF-16\n", PERSONALITY_PROGRAM, i);
      return 1;
    }
  }
  return driver_main(argc, argv);
}

const char *driver_program_path(const char *argv0) {
  // The call says nothing of the length beforehand: a name that fills the
  // buffer may have been cut, so the buffer grows until the name fits, up to
  // the longest path the system knows.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    auto *wide =
        static_cast<wchar_t *>(checked_alloc(static_cast<std::uint64_t>(size) * sizeof(wchar_t)));
    DWORD length = GetModuleFileNameW(nullptr, wide, size);
    if (length == 0) {
      std::free(wide);
      return argv0;
    }
    if (length < size) {
      char *path = utf8_from_wide(wide);
      std::free(wide);
      return path != nullptr ? path : argv0;
    }
    std::free(wide);
  }
  return argv0;
}

void driver_prepare_tool_start() {}

char *driver_tool_path(char *path) {
  wchar_t *full = wide_full_path(path, /*verbatim_when_long=*/false);
  char *utf8 = full != nullptr ? utf8_from_wide(full) : nullptr;
  std::free(full);
  return utf8 != nullptr ? utf8 : path;
}
