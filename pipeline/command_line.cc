// SPDX-License-Identifier: MIT
#include "pipeline/command_line.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "support/alloc.h"
#include "support/dos_path_internal.h"

namespace {

// Writes `arg` quoted (see windows_command_line) to `out` when it is not
// null, and returns the length either way.
std::size_t quote_argument(const char *arg, char *out) {
  std::size_t length = 0;
  auto put = [&](char c, std::size_t times = 1) {
    for (std::size_t i = 0; i < times; ++i) {
      if (out != nullptr)
        out[length] = c;
      ++length;
    }
  };
  if (*arg != '\0' && std::strpbrk(arg, " \t\n\v\"") == nullptr) {
    for (const char *c = arg; *c != '\0'; ++c)
      put(*c);
    return length;
  }
  put('"');
  std::size_t backslashes = 0;
  for (const char *c = arg; *c != '\0'; ++c) {
    if (*c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only where a quote follows them; this one
    // is escaped by one more.
    put('\\', *c == '"' ? backslashes * 2 + 1 : backslashes);
    put(*c);
    backslashes = 0;
  }
  put('\\', backslashes * 2); // before the closing quote
  put('"');
  return length;
}

// argv[0]: the runtime takes everything up to the next quote, backslashes
// and all, or up to the first blank when it does not start with a quote.
std::size_t quote_program(const char *arg, char *out) {
  std::size_t length = std::strlen(arg);
  bool quoted = length == 0 || std::strpbrk(arg, " \t\n\v") != nullptr;
  if (out != nullptr) {
    if (quoted)
      *out++ = '"';
    std::memcpy(out, arg, length);
    if (quoted)
      out[length] = '"';
  }
  return length + (quoted ? 2 : 0);
}

// ASCII only: no locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name from `start` to `end` ends in ".bat" or ".cmd", in any
// case, once the trailing dots and spaces the system drops are left aside.
bool batch_suffix(const char *start, const char *end) {
  while (end > start && (end[-1] == '.' || end[-1] == ' '))
    --end;
  if (end - start < 4 || end[-4] != '.')
    return false;
  char suffix[4] = {lower(end[-3]), lower(end[-2]), lower(end[-1]), '\0'};
  return std::strcmp(suffix, "bat") == 0 || std::strcmp(suffix, "cmd") == 0;
}

} // namespace

char *windows_command_line(char *const *argv) {
  if (std::strchr(argv[0], '"') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::size_t length = quote_program(argv[0], nullptr);
  for (char *const *arg = argv + 1; *arg != nullptr; ++arg)
    length += 1 + quote_argument(*arg, nullptr);
  char *line = static_cast<char *>(checked_alloc(length + 1));
  char *out = line + quote_program(argv[0], line);
  for (char *const *arg = argv + 1; *arg != nullptr; ++arg) {
    *out++ = ' ';
    out += quote_argument(*arg, out);
  }
  *out = '\0';
  return line;
}

bool windows_batch_file(const char *path) {
  const char *name = path;
  if (dos_path_has_drive(path))
    name = path + 2; // "C:x.bat" is x.bat in drive C's working directory
  for (const char *c = path; *c != '\0'; ++c)
    if (*c == '/' || *c == '\\')
      name = c + 1;
  // Any further ":" names a stream ("x.bat::$DATA", "s.exe:x.bat"). Which
  // part the system takes the type from is its own affair: a batch suffix
  // on any part is enough.
  for (const char *part = name;;) {
    const char *end = std::strchr(part, ':');
    if (end == nullptr)
      end = part + std::strlen(part);
    if (batch_suffix(part, end))
      return true;
    if (*end == '\0')
      return false;
    part = end + 1;
  }
}
