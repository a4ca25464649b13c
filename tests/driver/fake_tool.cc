// SPDX-License-Identifier: MIT
// A stand-in for the toolchain's ar, nm and ranlib in the programs' tests.
// Everything it does is steered by its environment, so that its arguments
// stay exactly what the wrapper handed over:
//
//   VEX_FAKE_RECORD=FILE     writes what it was given to FILE: one entry per
//                            argument ("arg:"), environment entry ("env:") and
//                            open descriptor ("fd:"), each ended by a NUL
//                            byte; text in UTF-8 on every host
//   VEX_FAKE_ECHO=1          copies standard input to standard output, then
//                            writes "fake tool on stderr\n" to standard error
//   VEX_FAKE_PIDFILE=FILE    writes its process id to FILE (whole, by a
//                            rename), then blocks until it is ended
//   VEX_FAKE_SIGNAL=N        ends itself with signal N (POSIX hosts)
//   VEX_FAKE_EXCEPTION=CODE  ends by the unhandled exception CODE, such as
//                            0xC0000005 (Windows)
//   VEX_FAKE_EXIT=N          exits with code N (default 0; 0x... for hex)
//
// Only plain system calls (fake_tool.h, one file per host), so that the
// descriptors it lists are the ones it inherited.

#include "tests/driver/fake_tool.h"
#include "tests/helpers/raw_io.h"

#include <cstdlib>
#include <cstring>

namespace {

// The value of `name` in `env`, or null.
const char *lookup(char **env, const char *name) {
  std::size_t length = std::strlen(name);
  for (char **e = env; *e != nullptr; ++e)
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=')
      return *e + length + 1;
  return nullptr;
}

void entry(int fd, const char *kind, const char *value) {
  fake_put(fd, kind, std::strlen(kind));
  fake_put(fd, value, std::strlen(value) + 1); // with its NUL
}

} // namespace

int fake_tool_main(int argc, char **argv, char **env) {
  int fds[256];
  int fd_count = fake_open_fds(fds, 256); // before this program opens anything

  if (const char *record = lookup(env, "VEX_FAKE_RECORD")) {
    int out = fake_create(record);
    for (int i = 0; i < argc; ++i)
      entry(out, "arg:", argv[i]);
    for (char **e = env; *e; ++e)
      entry(out, "env:", *e);
    for (int i = 0; i < fd_count; ++i) {
      char number[12];
      raw_io::format(fds[i], number);
      entry(out, "fd:", number);
    }
    fake_close(out);
  }

  if (const char *echo = lookup(env, "VEX_FAKE_ECHO"); echo && echo[0] == '1') {
    fake_echo();
    const char text[] = "fake tool on stderr\n";
    fake_put(2, text, sizeof text - 1);
  }

  if (const char *pidfile = lookup(env, "VEX_FAKE_PIDFILE"))
    fake_block_after_pidfile(pidfile);
  if (const char *sig = lookup(env, "VEX_FAKE_SIGNAL"))
    fake_end_by_signal(std::strtoul(sig, nullptr, 0));
  if (const char *code = lookup(env, "VEX_FAKE_EXCEPTION"))
    fake_end_by_exception(std::strtoul(code, nullptr, 0));

  const char *code = lookup(env, "VEX_FAKE_EXIT");
  fake_exit(code ? std::strtoul(code, nullptr, 0) : 0);
}
