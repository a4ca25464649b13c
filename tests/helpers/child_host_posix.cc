#include "tests/helpers/child_host.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/helpers/raw_io.h"

extern char **environ;

namespace child_host {

void start(int &, char **&) {}

long user_milliseconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000;
}

void kill_self(int sig) {
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  _exit(123);
}

void wait_forever() {
  for (;;)
    pause();
}

void print_environment() {
  for (char **e = environ; *e; ++e) {
    raw_io::put(1, *e);
    raw_io::put(1, "\n");
  }
}

} // namespace child_host
