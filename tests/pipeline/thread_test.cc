// SPDX-License-Identifier: MIT
// The pipeline in the hands of long-lived, threaded callers: threads that
// start stages while others change the environment and fork; children that
// inherit SIGTERM blocked or ignored and are released unwaited; temporary
// files that cannot be made; temporary files made while another thread
// starts a stage.
//
// Each test runs in a forked child bounded by an alarm that kills it and
// all it started, so that a hang fails the test instead of the suite, and
// the verdict comes from what the child reports.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pex.h"
#include "tests/common/term_state.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/pex_fixture.h"

extern char **environ;

namespace vex_test {
namespace {

// Bounds a forked test child: once `seconds` have passed, it and every
// process it started are killed, so that a hang fails the test instead of
// leaving a process behind that holds the test's captured output open.
void kill_everything_after(unsigned seconds) {
  setpgid(0, 0);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = [](int) { kill(0, SIGKILL); };
  sigaction(SIGALRM, &action, nullptr);
  alarm(seconds);
}

// Writes the child's verdict where run_in_child collects it and ends the
// child: "ok", or what went wrong.
[[noreturn]] void report(const std::string &log) {
  std::string text = log.empty() ? "ok" : log;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  _exit(0);
}

bool no_child_left() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// --- threads starting stages amid setenv and fork --------------------------

// Several threads start stages, each with an environment vector of its own,
// while one thread calls setenv in a loop and one forks children that hold
// on without exec until every start is done. A start must never wait for a
// forked child: should one do so, it waits for ever, and the watchdog below,
// not a sleep, gives the verdict. Every stage must see exactly its own
// vector; `environ` must stay the process's own, every variable set must
// stay set, and nothing may be left open or unreaped.
TEST_F(PexTest, ThreadedStartsKeepToThemselves) {
  if (VEX_VFORK_SHARES_MEMORY == 0)
    GTEST_SKIP() << "the exec report travels over a pipe here, and a process another thread "
                    "forks holds a start until it execs or exits (docs/design.md)";
  TempDir dir;
  ChildResult r = run_in_child([&] {
    kill_everything_after(300); // the last resort; the watchdog below speaks first
    const std::set<int> fds_before = open_fds();
    constexpr int starters = 4, rounds = 50, most_forks = 100;

    std::mutex lock;
    std::condition_variable changed;
    int starts_done = 0, starters_done = 0;
    std::atomic<bool> finished{false};
    std::vector<std::string> problems(starters + 1);

    // Forked children read this pipe until every copy of its write end is
    // closed: the parent closes its own once all starters are through.
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0)
      report("pipe2");

    std::vector<std::thread> threads;
    for (int t = 0; t < starters; ++t) {
      threads.emplace_back([&, t] {
        const std::string out = dir / ("stage" + std::to_string(t));
        for (int round = 0; round < rounds; ++round) {
          const std::string mine = "VEX_STAGE=" + std::to_string(t) + "-" + std::to_string(round);
          Args env({mine, "VEX_ROUND=" + std::to_string(round)});
          Args args = child({"env"});
          pex_pipeline *p = pex_create_posix(0, "threads", nullptr);
          int error = 0, status = -1;
          const char *message = pex_add_stage_env(p, PEX_FINAL, child_path(), args.get(),
                                                  env.get(), out.c_str(), nullptr, &error);
          if (message != nullptr)
            problems[t] += std::string(" ") + message + ": " + std::strerror(error);
          else if (pex_get_status(p, 1, &status) != 1 || status != 0)
            problems[t] += " status " + std::to_string(status);
          pex_release(p);
          if (message == nullptr && read_file(out) != mine + "\nVEX_ROUND=" +
                                                         std::to_string(round) + "\n")
            problems[t] += " stage saw: " + read_file(out);
          std::lock_guard<std::mutex> guard(lock);
          ++starts_done;
          changed.notify_all();
        }
        std::lock_guard<std::mutex> guard(lock);
        ++starters_done;
        changed.notify_all();
      });
    }

    // setenv in a loop; no stage's variable may ever show here.
    int set_count = 0;
    std::thread setter([&] {
      while (!finished.load()) {
        std::string name = "VEX_STRESS_" + std::to_string(set_count);
        if (setenv(name.c_str(), std::to_string(set_count).c_str(), 1) != 0)
          problems[starters] += " setenv";
        ++set_count;
        if (std::getenv("VEX_STAGE") != nullptr)
          problems[starters] += " a stage's environment showed in the process";
      }
    });

    // One fork for every start that completes, up to a bound; each forked
    // child holds the descriptors it inherited until the hold pipe closes.
    std::vector<pid_t> forked;
    std::thread forker([&] {
      std::unique_lock<std::mutex> guard(lock);
      while (starters_done < starters && static_cast<int>(forked.size()) < most_forks) {
        changed.wait(guard, [&] {
          return starters_done == starters || starts_done > static_cast<int>(forked.size());
        });
        if (starters_done == starters)
          break;
        pid_t pid = fork();
        if (pid == 0) {
          char byte;
          close(hold[1]);
          while (read(hold[0], &byte, 1) != 0) {
          }
          _exit(0);
        }
        if (pid > 0)
          forked.push_back(pid);
      }
    });

    // The watchdog: every starter must be through well before this.
    {
      std::unique_lock<std::mutex> guard(lock);
      if (!changed.wait_for(guard, std::chrono::seconds(120),
                            [&] { return starters_done == starters; }))
        report("a start waited on a process another thread forked");
    }
    for (std::thread &t : threads)
      t.join();
    forker.join();
    finished.store(true);
    setter.join();
    close(hold[1]);
    close(hold[0]);
    for (pid_t pid : forked) {
      int status;
      waitpid(pid, &status, 0);
    }

    std::string log;
    for (const std::string &p : problems)
      log += p;
    for (int i = 0; i < set_count; ++i) {
      const char *value = std::getenv(("VEX_STRESS_" + std::to_string(i)).c_str());
      if (value == nullptr || value != std::to_string(i)) {
        log += " VEX_STRESS_" + std::to_string(i) + " lost";
        break;
      }
    }
    if (std::getenv("VEX_STAGE") != nullptr || std::getenv("VEX_ROUND") != nullptr)
      log += " environ is a stage's vector";
    if (open_fds() != fds_before)
      log += " descriptors left";
    if (!no_child_left())
      log += " child left";
    report(log);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "ok");
}

// --- release of children nobody waited for ---------------------------------

struct ReleaseCase {
  const char *name = "";
  TermState inherited = TermState::kDefault;
  bool term_handled = false; // the stage noted SIGTERM before it ended
};

class ReleaseTest : public PexTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Release asks a stage nobody waited for to end with SIGTERM, and the stage
// may handle it. A caller that reads SIGTERM through signalfd blocks it; one
// that shrugs it off ignores it. Its stages inherit that, and SIGTERM cannot
// end them: release must still return, after its grace, with the stage
// ended and reaped. The stage says it is ready (its handler in place) on
// its output, which the test reads before the release.
TEST_P(ReleaseTest, EndsAndReapsTheStage) {
  const ReleaseCase &c = GetParam();
  TempDir dir;
  const std::string note = dir / "note";
  ChildResult r = run_in_child([&] {
    kill_everything_after(60); // far beyond the grace: a release that hangs fails here
    set_term_state(c.inherited);
    std::string log;
    pex_pipeline *p = pex_create_posix(PEX_PIPED, "release", nullptr);
    Args args = child({"note-term", note});
    int error = 0;
    if (const char *message =
            pex_add_stage(p, 0, child_path(), args.get(), nullptr, nullptr, &error))
      report(std::string(" ") + message);
    FILE *output = pex_stream_output(p, 0);
    char line[16] = "";
    if (output == nullptr || std::fgets(line, sizeof line, output) == nullptr ||
        std::strcmp(line, "ready\n") != 0)
      log += " stage not ready";
    pex_release(p);
    if (!no_child_left())
      log += " child left";
    report(log);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(exists(note) ? read_file(note) : "", c.term_handled ? "term" : "");
}

const ReleaseCase release_cases[] = {
    {.name = "Default", .term_handled = true},
    {.name = "Blocked", .inherited = TermState::kBlocked},
    {.name = "Ignored", .inherited = TermState::kIgnored},
};

INSTANTIATE_TEST_SUITE_P(Inherited, ReleaseTest, ::testing::ValuesIn(release_cases),
                         case_name);

// --- temporary files that cannot be made -----------------------------------

// The calls that make a file in the temporary directory. Each must report
// the failure with the system's error, and the process must live on.
std::string try_every_temp_file_call(int expected_error) {
  std::string log;
  auto check = [&](const char *what, const char *message, int error) {
    if (message == nullptr || std::strcmp(message, "could not create temporary file") != 0 ||
        error != expected_error)
      log += std::string(" ") + what + ": " + (message ? message : "started") + " " +
             std::strerror(error);
  };
  Args args = child({"out", "x"});
  int error = 0;

  pex_pipeline *p = pex_create_posix(0, "tempfail", nullptr);
  const char *message = pex_add_stage(p, 0, child_path(), args.get(), nullptr, nullptr, &error);
  check("intermediate file", message, error);
  pex_release(p);

  p = pex_create_posix(0, "tempfail", nullptr);
  error = 0;
  message = pex_add_stage(p, PEX_NAME_IS_SUFFIX, child_path(), args.get(), ".s", nullptr, &error);
  check("intermediate file with a suffix", message, error);
  pex_release(p);

  p = pex_create_posix(0, "tempfail", nullptr);
  errno = 0;
  FILE *input = pex_write_input(p, 0, nullptr);
  if (input != nullptr || errno != expected_error)
    log += std::string(" input file: ") + std::strerror(errno);
  if (input != nullptr)
    std::fclose(input);
  pex_release(p);
  return log;
}

// Every descriptor in use: the pipeline reports "could not create temporary
// file" with EMFILE instead of ending the process.
TEST_F(PexTest, TempFileAtTheDescriptorLimitIsAnError) {
  ChildResult r = run_in_child([] {
    kill_everything_after(60);
    // Room for what is open now, the gaps below filled, and nothing more.
    int highest = *open_fds().rbegin();
    rlimit lim{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      _exit(10);
    while (dup(0) >= 0) {
    }
    report(try_every_temp_file_call(EMFILE));
  });
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "");
}

// A temporary directory with no room for one more file: a small tmpfs
// mounted over it in a mount namespace of the child's own. Skipped where
// the test may not make one.
TEST_F(PexTest, TempFileInAFullDirectoryIsAnError) {
  ChildResult r = run_in_child([] {
    kill_everything_after(60);
    const std::string &tmp = process_temp_dir();
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") != 0)
      _exit(77);
    for (int i = 0;; ++i) {
      int fd = open((tmp + "fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0)
        break;
      close(fd);
    }
    report(try_every_temp_file_call(ENOSPC));
  });
  if (r.exited(77))
    GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "");
}

// --- temporary files while another thread starts stages --------------------

// One thread makes temporary input files over and over; another starts
// stages that list their descriptors. No stage may see one of those files:
// each sees 0, 1 and 2 and what this process lets every child inherit.
// Under the address sanitizer every start costs several times as much. The
// rounds also end after a minute, so that a slow or busy machine checks
// fewer of them rather than failing: the verdict never depends on the time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int temp_file_rounds = 500;
#else
constexpr int temp_file_rounds = 2000;
#endif
constexpr auto temp_file_time = std::chrono::seconds(60);

TEST_F(PexTest, NoStageInheritsAnotherThreadsTempFile) {
  if (under_emulator())
    GTEST_SKIP() << "under qemu a child forked while another thread runs can hang before exec";
  TempDir dir;
  ChildResult r = run_in_child([&] {
    kill_everything_after(600); // the last resort, for a start that hangs
    std::string expected;
    std::set<int> inherited = inheritable_fds();
    inherited.insert({0, 1, 2});
    for (int fd : inherited)
      expected += std::to_string(fd) + "\n";

    std::atomic<bool> finished{false};
    std::string maker_log;
    std::thread maker([&] {
      while (!finished.load()) {
        pex_pipeline *p = pex_create_posix(0, "maker", nullptr);
        FILE *input = pex_write_input(p, 0, nullptr);
        if (input == nullptr)
          maker_log = " pex_write_input failed";
        else
          std::fclose(input);
        pex_release(p);
      }
    });

    std::string log;
    const std::string out = dir / "fds";
    Args args = child({"fds"});
    const auto end = std::chrono::steady_clock::now() + temp_file_time;
    for (int round = 0; round < temp_file_rounds && log.empty() &&
                        std::chrono::steady_clock::now() < end;
         ++round) {
      int status = -1;
      int error = 0;
      const char *message = pex_run_single(PEX_FINAL, child_path(), args.get(), "starter",
                                           out.c_str(), nullptr, &status, &error);
      if (message != nullptr)
        log += std::string(" ") + message;
      else if (std::string seen = read_file(out); seen != expected)
        log += " round " + std::to_string(round) + " saw:\n" + seen;
    }
    finished.store(true);
    maker.join();
    report(log + maker_log);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "ok");
}

} // namespace
} // namespace vex_test
