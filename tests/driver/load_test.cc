// SPDX-License-Identifier: MIT
// vex-ar under load: many runs at once against the fake tool, each with its
// own arguments and exit code, and nothing left behind.

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/driver/driver_fixture.h"

using namespace vex_test;

namespace {

struct PlannedRun {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int expected_code;
};

class LoadTest : public HygieneTest {};

TEST_F(LoadTest, ParallelRunsAreEachCorrectAndLeaveNothingBehind) {
  const char *runs_setting = std::getenv("VEX_LOAD_RUNS");
  const int runs = runs_setting ? std::atoi(runs_setting) : VEX_LOAD_RUNS_DEFAULT;
  const int parallel = 16;

  // Tools orphaned by a wrapper that did not wait for them come back to
  // this process, where they are counted as failures.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ASSERT_EQ(errno, EINVAL);
    GTEST_SKIP() << no_subreaper_reason;
  }

  Layout l;
  TempDir records;
  TempDir tmpdir;
  std::vector<PlannedRun> plan(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    std::string n = std::to_string(i);
    PlannedRun &r = plan[static_cast<size_t>(i)];
    r.argv = {l.program(kAr), "rcs", "lib" + n + ".a", "x" + n + ".o"};
    r.expected_code = i % 7;
    r.env = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmpdir.path(),
             "VEX_FAKE_RECORD=" + (records / n),
             "VEX_FAKE_EXIT=" + std::to_string(r.expected_code)};
  }

  std::map<pid_t, int> running;
  int started = 0, finished = 0, wrong_status = 0, strangers = 0;
  auto reap_one = [&] {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    ASSERT_GT(pid, 0);
    auto it = running.find(pid);
    if (it == running.end()) {
      ++strangers;
      return;
    }
    const PlannedRun &r = plan[static_cast<size_t>(it->second)];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != r.expected_code)
      ++wrong_status;
    running.erase(it);
    ++finished;
  };

  while (finished < runs) {
    while (started < runs && static_cast<int>(running.size()) < parallel) {
      const PlannedRun &r = plan[static_cast<size_t>(started)];
      Args argv(r.argv), envp(r.env);
      // The wrapper's standard error goes to a file of its own: it must stay
      // empty.
      std::string err = records / (std::to_string(started) + ".err");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      // Only 0, 1 and 2 reach the wrapper, so any other descriptor the tool
      // lists came from the wrapper.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      pid_t pid;
      int rc = posix_spawn(&pid, argv.get()[0], &actions, nullptr, argv.get(), envp.get());
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(rc, 0) << std::strerror(rc);
      running[pid] = started++;
    }
    reap_one();
    if (HasFatalFailure())
      return;
  }

  EXPECT_EQ(wrong_status, 0);
  EXPECT_EQ(strangers, 0) << "tools were left to be reaped by someone else";
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a process is still around";

  int wrong_vector = 0, leaked_fds = 0, noisy = 0;
  for (int i = 0; i < runs; ++i) {
    std::string n = std::to_string(i);
    Outcome o = read_record(records / n);
    if (o.args != l.expected(kAr, {"-rcs", "lib" + n + ".a", "x" + n + ".o"}))
      ++wrong_vector;
    if (o.fds != std::vector<int>{0, 1, 2})
      ++leaked_fds;
    if (!read_file(records / (n + ".err")).empty())
      ++noisy;
  }
  EXPECT_EQ(wrong_vector, 0);
  EXPECT_EQ(leaked_fds, 0);
  EXPECT_EQ(noisy, 0);
  EXPECT_TRUE(list_dir(tmpdir.path()).empty()) << "temporary files were left behind";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

} // namespace
