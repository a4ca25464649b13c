// SPDX-License-Identifier: MIT
#include "support/dos_path_internal.h"

#include <cstring>

// The loop stops at a ";" only outside quotes, and each quote flips that state without being
// copied, so `"C:\a;b";C:\c` yields `C:\a;b`.
const char *dos_path_list_next(const char *list, char *out, std::size_t *length) {
  std::size_t used = 0;
  bool quoted = false;
  const char *c = list;
  for (; *c != '\0' && (quoted || *c != ';'); ++c) {
    if (*c == '"')
      quoted = !quoted;
    else
      out[used++] = *c;
  }
  out[used] = '\0';
  *length = used;
  // Null only when the end was reached, so "a;" still yields a final empty entry on the next call.
  return *c == ';' ? c + 1 : nullptr;
}

bool dos_path_is_verbatim(const char *path) { return std::strncmp(path, "\\\\?\\", 4) == 0; }

bool dos_path_has_drive(const char *path) {
  return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':';
}

bool dos_path_is_bare_drive(const char *path) {
  return dos_path_has_drive(path) && path[2] == '\0';
}
