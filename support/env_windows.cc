// SPDX-License-Identifier: MIT
#include "support/env.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "support/alloc.h"
#include "support/wide.h"

// The system's own copy of the environment, not the C runtime's: that is the
// one a child inherits, and the C runtime's narrow copy is in the ANSI code
// page, which cannot hold every name.
const char *env_value(const char *name, char **owned) {
  *owned = nullptr;
  wchar_t *wide_name = wide_from_utf8(name);
  if (wide_name == nullptr)
    return nullptr;
  // Asked without a buffer, the call gives the size the value needs with its
  // terminator, or 0 when the variable is unset. Another thread may set the
  // variable in between; a value that no longer fits is asked for again.
  DWORD size = GetEnvironmentVariableW(wide_name, nullptr, 0);
  wchar_t *value = nullptr;
  while (size != 0) {
    value =
        static_cast<wchar_t *>(checked_alloc(static_cast<std::uint64_t>(size) * sizeof(wchar_t)));
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wide_name, value, size);
    if (got < size) {
      // 0 is an empty value, unless the variable went away meanwhile.
      if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        std::free(value);
        value = nullptr;
      }
      break;
    }
    std::free(value);
    value = nullptr;
    size = got;
  }
  std::free(wide_name);
  if (value == nullptr)
    return nullptr;
  *owned = utf8_from_wide(value);
  std::free(value);
  return *owned;
}
