// SPDX-License-Identifier: MIT
#pragma once
// SIGTERM as a caller may hand it to its children (POSIX hosts): as the
// system left it, blocked (a caller that reads it through signalfd) or
// ignored (a caller that shrugs it off). Children inherit both the mask and
// the ignored disposition across exec, so a test that starts a program from
// such a state sees what that caller's children would.

#include <pthread.h>
#include <signal.h>

namespace vex_test {

enum class TermState { kDefault, kBlocked, kIgnored };

// Puts SIGTERM in `state` for the calling thread and the process: meant for
// a test's forked child, before it starts what the test watches.
inline void set_term_state(TermState state) {
  if (state == TermState::kBlocked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  } else if (state == TermState::kIgnored) {
    signal(SIGTERM, SIG_IGN);
  }
}

} // namespace vex_test
