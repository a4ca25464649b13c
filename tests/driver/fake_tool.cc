// A stand-in for the toolchain's ar, nm and ranlib in the programs' tests.
// Everything it does is steered by its environment, so that its arguments
// stay exactly what the wrapper handed over:
//
//   VEX_FAKE_RECORD=FILE  writes what it was given to FILE: one entry per
//                         argument ("arg:"), environment entry ("env:") and
//                         open descriptor ("fd:"), each ended by a NUL byte
//   VEX_FAKE_ECHO=1       copies standard input to standard output, then
//                         writes "fake tool on stderr\n" to standard error
//   VEX_FAKE_SIGNAL=N     ends itself with signal N
//   VEX_FAKE_EXIT=N       exits with code N (default 0)
//   VEX_FAKE_PIDFILE=FILE writes its process id to FILE (whole, by a rename),
//                         then blocks until a signal ends it
//
// Only plain system calls, so that the descriptors it lists are the ones it
// inherited.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/helpers/raw_io.h"

extern char **environ;

namespace {

using raw_io::put;

void entry(int fd, const char *kind, const char *value) {
  put(fd, kind, std::strlen(kind));
  put(fd, value, std::strlen(value) + 1); // with its NUL
}

} // namespace

int main(int argc, char **argv) {
  int fds[256];
  int fd_count = raw_io::open_fds(fds, 256); // before this program opens anything

  if (const char *record = std::getenv("VEX_FAKE_RECORD")) {
    int out = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
      _exit(121);
    for (int i = 0; i < argc; ++i)
      entry(out, "arg:", argv[i]);
    for (char **e = environ; *e; ++e)
      entry(out, "env:", *e);
    for (int i = 0; i < fd_count; ++i) {
      char number[12];
      raw_io::format(fds[i], number);
      entry(out, "fd:", number);
    }
    close(out);
  }

  if (const char *echo = std::getenv("VEX_FAKE_ECHO"); echo && echo[0] == '1') {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      put(1, buf, static_cast<size_t>(n));
    const char text[] = "fake tool on stderr\n";
    put(2, text, sizeof text - 1);
  }

  if (const char *pidfile = std::getenv("VEX_FAKE_PIDFILE")) {
    // Written under another name first, so that a reader never sees it half.
    char partial[4096];
    std::size_t length = std::strlen(pidfile);
    if (length + 2 > sizeof partial)
      _exit(124);
    std::memcpy(partial, pidfile, length);
    std::memcpy(partial + length, "~", 2);
    int out = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
      _exit(124);
    char number[12];
    raw_io::format(getpid(), number);
    put(out, number, std::strlen(number));
    close(out);
    if (rename(partial, pidfile) != 0)
      _exit(124);
    for (;;)
      pause();
  }

  if (const char *sig = std::getenv("VEX_FAKE_SIGNAL")) {
    int number = std::atoi(sig);
    signal(number, SIG_DFL);
    kill(getpid(), number);
    _exit(123);
  }

  const char *code = std::getenv("VEX_FAKE_EXIT");
  return code ? std::atoi(code) : 0;
}
