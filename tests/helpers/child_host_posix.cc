// SPDX-License-Identifier: MIT
#include "tests/helpers/child_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/helpers/raw_io.h"

extern char **environ;

namespace {

// Where note_term_and_wait writes, for its handler.
const char *term_note = nullptr;

void note_term(int) {
  int fd = open(term_note, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    raw_io::put(fd, "term");
    close(fd);
  }
  // Uses _exit rather than exit, so no atexit handlers or stdio flushing run inside the signal
  // handler.
  _exit(0);
}

} // namespace

namespace child_host {

void start(int &, char **&) {}

long user_milliseconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Microseconds are truncated: 2 s and 345678 µs give 2000 + 345 = 2345.
  return ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000;
}

void kill_self(int sig) {
  // Restoring the default action first means an installed handler or an ignore cannot stop the
  // signal from ending the process. _exit(123) runs only if it did not end it.
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  _exit(123);
}

void wait_forever() {
  // pause returns after each handled signal, so the loop keeps blocking.
  for (;;)
    pause();
}

void note_term_and_wait(const char *file) {
  term_note = file;
  struct sigaction current;
  // A null new action only reads the disposition, so an inherited ignore stays in place.
  if (sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
    signal(SIGTERM, note_term);
  raw_io::put(1, "ready\n");
  wait_forever();
}

void print_environment() {
  for (char **e = environ; *e; ++e) {
    raw_io::put(1, *e);
    raw_io::put(1, "\n");
  }
}

} // namespace child_host
