#include "pipeline/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/join.h"

namespace {

// Chosen by the first call of temp_directory and kept, never freed, for the
// rest of the process: a later change of the environment has no effect.
constinit char *chosen_directory = nullptr;

} // namespace

const char *temp_directory() {
  if (chosen_directory != nullptr)
    return chosen_directory;

  // Only access is asked: a candidate that is not a directory still passes,
  // and the first temporary file made in it then fails loudly.
  const char *const candidates[] = {
      std::getenv("TMPDIR"),
      std::getenv("TMP"),
      std::getenv("TEMP"),
      "/tmp/",
      "/var/tmp",
      "/usr/tmp",
      "/tmp",
  };
  const char *base = ".";
  for (const char *candidate : candidates) {
    if (candidate != nullptr && access(candidate, R_OK | W_OK | X_OK) == 0) {
      base = candidate;
      break;
    }
  }

  // One "/" always, even after one already there: "/tmp/" gives "/tmp//".
  std::size_t length = std::strlen(base);
  char *directory = static_cast<char *>(checked_alloc(length + 2));
  std::memcpy(directory, base, length);
  directory[length] = '/';
  directory[length + 1] = '\0';
  chosen_directory = directory;
  return directory;
}

char *new_temp_file(const char *prefix, const char *suffix) {
  const char *directory = temp_directory();
  if (prefix == nullptr)
    prefix = "cc";
  if (suffix == nullptr)
    suffix = "";

  char *name = join_strings(directory, prefix, "XXXXXX", suffix, nullptr);
  int fd = mkstemps(name, static_cast<int>(std::strlen(suffix)));
  if (fd < 0) {
    int error = errno;
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", directory,
                 std::strerror(error));
    std::abort();
  }
  // The file stays on disk; the caller removes it.
  if (close(fd) != 0)
    std::abort();
  return name;
}

char *new_temp_file_with_suffix(const char *suffix) { return new_temp_file(nullptr, suffix); }
