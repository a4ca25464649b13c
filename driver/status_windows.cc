// SPDX-License-Identifier: MIT
// A Windows exit code: all 32 bits are the tool's, and the process has no
// separate word for how it ended. A process that dies of an unhandled
// exception ends with the exception's code, an NTSTATUS value of error
// severity: both top bits set, as in 0xC0000005 (access violation) or
// 0xC00000FD (stack overflow). Those stand where a signal stands on POSIX
// hosts. A program could exit with such a value on purpose, but none of the
// toolchain's tools do, and a user is better served by the line than by
// silence.

#include "driver/status.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t severity_mask = 0xC0000000u;
constexpr std::uint32_t severity_error = 0xC0000000u;

} // namespace

int driver_exit_status(const char *tool, int status) {
  auto code = static_cast<std::uint32_t>(status);
  if ((code & severity_mask) == severity_error) {
    std::fprintf(stderr, "%s terminated with exception 0x%08X\n", tool,
                 static_cast<unsigned>(code));
    return 1;
  }
  // Passed on whole: the wrapper's own exit code has 32 bits too.
  return status;
}
