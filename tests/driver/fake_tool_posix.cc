// SPDX-License-Identifier: MIT
// The POSIX side of the fake tool: plain system calls, descriptors listed
// from /proc/self/fd (tests/helpers/raw_io.h).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/driver/fake_tool.h"
#include "tests/helpers/raw_io.h"

// Supplies the POSIX host operations that fake_tool_main calls after main hands it the process
// environment. Each failed step ends the process at once with _exit and its fixed code.
extern char **environ;

int main(int argc, char **argv) { return fake_tool_main(argc, argv, environ); }

int fake_open_fds(int *fds, int max) { return raw_io::open_fds(fds, max); }

int fake_create(const char *path) {
  // O_CLOEXEC keeps the record file out of any program this process starts.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    _exit(121);
  return fd;
}

void fake_put(int fd, const char *data, std::size_t len) { raw_io::put(fd, data, len); }

void fake_close(int fd) { close(fd); }

void fake_echo() {
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0)
    raw_io::put(1, buf, static_cast<size_t>(n));
}

void fake_block_after_pidfile(const char *pidfile) {
  // Written under another name first, so that a reader never sees it half.
  char partial[4096];
  std::size_t length = std::strlen(pidfile);
  // Room is needed for the name, the "~" and its NUL; a 4094-byte name needs 4096 bytes and still
  // fits.
  if (length + 2 > sizeof partial)
    _exit(124);
  std::memcpy(partial, pidfile, length);
  std::memcpy(partial + length, "~", 2);
  int out = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0)
    _exit(124);
  char number[12];
  raw_io::format(getpid(), number);
  raw_io::put(out, number, std::strlen(number));
  close(out);
  if (rename(partial, pidfile) != 0)
    _exit(124);
  for (;;)
    pause();
}

void fake_end_by_signal(unsigned long value) {
  int number = static_cast<int>(value);
  // The handler is reset first, so an inherited ignored or caught signal cannot keep kill from
  // ending the process. _exit(123) runs only if it did not.
  signal(number, SIG_DFL);
  kill(getpid(), number);
  _exit(123);
}

void fake_end_by_exception(unsigned long) { _exit(125); }

// A parent sees only the low 8 bits of the status, so 256 reads as 0.
void fake_exit(unsigned long code) { _exit(static_cast<int>(code)); }
