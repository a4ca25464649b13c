// SPDX-License-Identifier: MIT
// A small program the tests run as a child. The first argument picks what it
// does; it uses only plain system calls so that what it reports is exactly
// what it was given.
//
//   copy            copies standard input to standard output
//   out TEXT        writes TEXT to standard output
//   err TEXT        writes TEXT to standard error
//   both OUT ERR    writes OUT to standard output, then ERR to standard error
//   exit N          exits with code N
//   kill SIG        kills itself with signal SIG
//   fds             writes its open descriptors, one number a line, to stdout
//   argv            writes its arguments, one a line, to standard output
//   env             writes its environment, one entry a line, to stdout
//   spin            burns CPU for about the given milliseconds (default 50)
//   wait            blocks until a signal ends it
//   note-term FILE  unless SIGTERM is ignored, writes "term" to FILE and
//                   exits when SIGTERM comes; then writes "ready\n" to
//                   standard output and blocks until a signal ends it
//                   (Windows, which sends no SIGTERM: only the last part)
//
// Several modes may follow each other after "--", as in: err x -- exit 3.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/helpers/child_host.h"
#include "tests/helpers/raw_io.h"

namespace {

using raw_io::put;

void copy() {
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(1, buf + off, static_cast<size_t>(n - off));
      if (w <= 0)
        _exit(121);
      off += w;
    }
  }
}

void list_fds() {
  int fds[1024];
  int count = raw_io::open_fds(fds, 1024);
  char number[12];
  for (int i = 0; i < count; ++i) {
    raw_io::format(fds[i], number);
    put(1, number);
    put(1, "\n");
  }
}

void spin(long ms) {
  for (;;) {
    if (child_host::user_milliseconds() >= ms)
      return;
    static volatile unsigned sink;
    for (unsigned i = 0; i < 100000; i = i + 1)
      sink = sink + i;
  }
}

} // namespace

int main(int argc, char **argv) {
  child_host::start(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const char *mode = argv[i];
    const char *arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(mode, "--") == 0) {
      continue;
    } else if (std::strcmp(mode, "copy") == 0) {
      copy();
    } else if (std::strcmp(mode, "out") == 0 && arg) {
      put(1, arg);
      ++i;
    } else if (std::strcmp(mode, "err") == 0 && arg) {
      put(2, arg);
      ++i;
    } else if (std::strcmp(mode, "both") == 0 && arg && i + 2 < argc) {
      put(1, arg);
      put(2, argv[i + 2]);
      i += 2;
    } else if (std::strcmp(mode, "exit") == 0 && arg) {
      // Base 0: Windows exit codes (0xC0000005 and the like) fit in hexadecimal.
      _exit(static_cast<int>(std::strtoul(arg, nullptr, 0)));
    } else if (std::strcmp(mode, "kill") == 0 && arg) {
      child_host::kill_self(std::atoi(arg));
    } else if (std::strcmp(mode, "fds") == 0) {
      list_fds();
    } else if (std::strcmp(mode, "argv") == 0) {
      for (int k = 0; k < argc; ++k) {
        put(1, argv[k]);
        put(1, "\n");
      }
      return 0;
    } else if (std::strcmp(mode, "env") == 0) {
      child_host::print_environment();
    } else if (std::strcmp(mode, "spin") == 0) {
      spin(arg && std::atoi(arg) > 0 ? std::atol(arg) : 50);
      if (arg && std::atoi(arg) > 0)
        ++i;
    } else if (std::strcmp(mode, "note-term") == 0 && arg) {
      child_host::note_term_and_wait(arg);
    } else if (std::strcmp(mode, "wait") == 0) {
      child_host::wait_forever();
    } else {
      put(2, "test_child: unknown mode\n");
      return 125;
    }
  }
  return 0;
}
