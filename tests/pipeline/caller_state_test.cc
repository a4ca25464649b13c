// SPDX-License-Identifier: MIT
// The pipeline in the states long-lived callers hand it: standard
// descriptors closed at start, signal handlers that fire while children are
// started and waited for, many descriptors of the pipeline's own open at
// once, and names planted in the way of intermediate files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipeline/pex.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/pex_fixture.h"

namespace vex_test {
namespace {

// Adds one stage running the helper child in `modes`; its message ("" for
// none) goes into `log`.
void add(pex_pipeline *p, int flags, std::vector<std::string> modes, std::string &log,
         const char *out = nullptr, const char *err = nullptr) {
  Args args = child(std::move(modes));
  int error = 0;
  if (const char *message = pex_add_stage(p, flags, child_path(), args.get(), out, err, &error))
    log += std::string(" add: ") + message + " " + std::strerror(error);
}

// --- descriptors 0, 1 or 2 closed at start -----------------------------------

class ClosedStandardTest : public PexTest, public ::testing::WithParamInterface<std::vector<int>> {
protected:
  TempDir dir;
};

// In a child that closed the given standard descriptors: a piped two-stage
// pipeline into a file, an output stream, and an exec failure with an error
// file. Each must give the right output and status, and leave no descriptor
// behind. The child reports on a descriptor of its own, and an alarm bounds
// it should anything hang.
TEST_P(ClosedStandardTest, PipelinesStillWork) {
  const std::string result = dir / "result", errors = dir / "errors";
  ChildResult r = run_in_child([&] {
    alarm(60);
    int report = fcntl(1, F_DUPFD_CLOEXEC, 50);
    for (int fd : GetParam())
      close(fd);
    std::set<int> before = open_fds();
    std::string log;

    pex_pipeline *p = pex_create_posix(PEX_PIPED, "closed", nullptr);
    add(p, 0, {"out", "through a pipe"}, log);
    add(p, PEX_FINAL, {"copy"}, log, result.c_str());
    int statuses[2] = {-1, -1};
    if (pex_get_status(p, 2, statuses) != 1 || statuses[0] != 0 || statuses[1] != 0)
      log += " piped statuses";
    pex_release(p);
    if (read_file(result) != "through a pipe")
      log += " piped output";

    p = pex_create_posix(PEX_PIPED, "closed", nullptr);
    add(p, 0, {"out", "streamed"}, log);
    FILE *output = pex_stream_output(p, 0);
    if (output == nullptr)
      log += " no output stream";
    else if (read_stream(output) != "streamed")
      log += " stream output";
    if (pex_get_status(p, 1, statuses) != 1 || statuses[0] != 0)
      log += " stream status";
    pex_release(p);

    char *argv[] = {const_cast<char *>("x"), nullptr};
    int status = -7, error = 0;
    const char *message = pex_run_single(PEX_FINAL, "/nonexistent/vex-prog", argv, "closed",
                                         nullptr, errors.c_str(), &status, &error);
    if (message == nullptr || std::strcmp(message, "execv") != 0 || error != ENOENT || status != -7)
      log += std::string(" exec failure: ") + (message ? message : "none");
    if (read_file(errors) != "")
      log += " error file written";

    if (open_fds() != before)
      log += " descriptors left";
    int any;
    if (waitpid(-1, &any, WNOHANG) != -1 || errno != ECHILD)
      log += " child left";
    log = log.empty() ? "ok" : log;
    if (write(report, log.data(), log.size()) < 0)
      _exit(3);
  });
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, "ok");
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardTest,
                         ::testing::Values(std::vector<int>{0}, std::vector<int>{1},
                                           std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}),
                         [](const auto &info) {
                           std::string name = "Fd";
                           for (int fd : info.param)
                             name += std::to_string(fd);
                           return name;
                         });

// --- signal handlers of the caller ---------------------------------------

pid_t handler_owner;
volatile sig_atomic_t handled_in_owner;
volatile sig_atomic_t handled_in_child;

// Counts in the caller; a run anywhere else (a vfork child shares this
// memory, so its writes show here) is the fault.
void note_signal(int) {
  if (getpid() == handler_owner)
    handled_in_owner = handled_in_owner + 1;
  else
    handled_in_child = 1;
}

// A caller with handlers for SIGUSR1, SIGALRM (both without SA_RESTART, so
// they interrupt waits and reads) and SIGWINCH. SIGALRM comes from a timer,
// SIGUSR1 from a sibling process to this process alone, and SIGWINCH from
// the sibling to the whole process group, so that it also reaches children
// between vfork and exec; its default action is to ignore it, so the stages
// run on. Under all of them every status must be right, no handler may run
// in a child, and no child may be left.
TEST_F(PexTest, HandlersNeverRunInAChildAndNoStatusIsLost) {
  ChildResult r = run_in_child([] {
    alarm(120);
    setpgid(0, 0);
    handler_owner = getpid();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    for (int sig : {SIGUSR1, SIGALRM, SIGWINCH})
      sigaction(sig, &action, nullptr);

    pid_t sender = fork();
    if (sender == 0) {
      for (;;) {
        kill(handler_owner, SIGUSR1);
        kill(-handler_owner, SIGWINCH);
        usleep(100);
      }
    }
    // Start only once the signals are coming: an event, not a delay.
    while (handled_in_owner == 0)
      pause();
    itimerval timer{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &timer, nullptr);

    std::string log;
    for (int round = 0; round < 150; ++round) {
      int status = -7, error = 0;
      if (round % 10 == 9) {
        char *argv[] = {const_cast<char *>("x"), nullptr};
        const char *message = pex_run_single(PEX_FINAL, "/nonexistent/vex-prog", argv, "signals",
                                             nullptr, nullptr, &status, &error);
        if (message == nullptr || std::strcmp(message, "execv") != 0 || error != ENOENT)
          log += " lost exec failure";
        continue;
      }
      Args args = child({"exit", std::to_string(round % 5)});
      const char *message = pex_run_single(PEX_FINAL, child_path(), args.get(), "signals", nullptr,
                                           nullptr, &status, &error);
      if (message != nullptr)
        log += std::string(" ") + message + ": " + std::strerror(error);
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != round % 5)
        log += " wrong status " + std::to_string(status);
    }

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    kill(sender, SIGKILL);
    int status;
    while (waitpid(sender, &status, 0) < 0 && errno == EINTR) {
    }
    if (handled_in_child)
      log += " handler ran in a child";
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD)
      log += " child left";
    std::printf("%s", log.empty() ? "ok" : log.c_str());
  });
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, "ok");
}

// The program starts with the caller's mask and ignored signals, and with
// each signal the caller handles back at its default, however the child was
// made (clone3 here, vfork in the build without Linux's own calls). `cat`
// shows its own state from /proc/self/status: one bit per signal, n-1 for n.
TEST_F(PexTest, ProgramGetsTheMaskAndIgnoredSignalsButNoHandler) {
  if (access("/proc/self/status", R_OK) != 0)
    GTEST_SKIP() << "no /proc/self/status";
  TempDir dir;
  const std::string status_file = dir / "status";
  ChildResult r = run_in_child([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, note_signal);
    char *argv[] = {const_cast<char *>("cat"), const_cast<char *>("/proc/self/status"), nullptr};
    int status = -1, error = 0;
    const char *message = pex_run_single(PEX_FINAL | PEX_LOOKUP_PATH, "cat", argv, "signals",
                                         status_file.c_str(), nullptr, &status, &error);
    std::printf("%s %d", message != nullptr ? message : "ran", status);
  });
  ASSERT_TRUE(r.exited(0)) << r.status;
  ASSERT_EQ(r.out, "ran 0");
  auto mask_of = [&](const std::string &text, const char *name) {
    size_t at = text.find(std::string("\n") + name + ":");
    return at == std::string::npos
               ? ~0ULL
               : std::stoull(text.substr(at + std::strlen(name) + 2), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  const std::string text = read_file(status_file);
  EXPECT_EQ(mask_of(text, "SigBlk"), bit(SIGUSR2)) << text;
  EXPECT_EQ(mask_of(text, "SigIgn") & (bit(SIGPIPE) | bit(SIGUSR1)), bit(SIGPIPE)) << text;
  EXPECT_EQ(mask_of(text, "SigCgt"), 0ULL) << text;
}

// --- what reaches a stage --------------------------------------------------

// Three piped stages with an input pipe, two error pipes taken as streams
// and an output stream: each stage sees 0, 1 and 2 and only what this test
// process lets every child inherit, none of the pipeline's own descriptors.
TEST_F(PexTest, StagesSeeNoDescriptorOfThePipeline) {
  std::string line;
  std::set<int> expected = inheritable_fds();
  expected.insert({0, 1, 2});
  for (int fd : expected)
    line += std::to_string(fd) + "\n";

  std::string log;
  PexHolder p(pex_create_posix(PEX_PIPED, "fds", nullptr));
  FILE *input = pex_write_input_pipe(p, 0);
  ASSERT_NE(input, nullptr);
  add(p, PEX_STDERR_TO_PIPE, {"fds"}, log);
  FILE *first_errors = pex_stream_errors(p, 0);
  ASSERT_NE(first_errors, nullptr);
  add(p, PEX_STDERR_TO_PIPE, {"copy", "--", "fds"}, log);
  ASSERT_NE(pex_stream_errors(p, 0), nullptr);
  add(p, 0, {"copy", "--", "fds"}, log);
  FILE *output = pex_stream_output(p, 0);
  ASSERT_NE(output, nullptr);
  std::fclose(input);
  EXPECT_EQ(read_stream(output), line + line + line);
  int statuses[3];
  EXPECT_EQ(pex_get_status(p, 3, statuses), 1);
  EXPECT_EQ(statuses[0] | statuses[1] | statuses[2], 0);
  p.release();
  EXPECT_EQ(log, "");
}

// --- names in the way of intermediate files --------------------------------

// A symbolic link planted at the predictable name of an intermediate file
// (the temp base and a suffix) is not followed: the stage fails to start and
// the file the link points to keeps its contents.
TEST_F(PexTest, PlantedLinkAtAnIntermediateNameIsNotFollowed) {
  TempDir dir;
  const std::string base = dir / "job";
  write_file(dir / "victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (base + ".s").c_str()), 0);
  PexHolder p(pex_create_posix(PEX_RETAIN_TEMPS, "links", base.c_str()));
  Args args = child({"out", "overwritten"});
  int error = 0;
  EXPECT_STREQ(
      pex_add_stage(p, PEX_NAME_IS_SUFFIX, child_path(), args.get(), ".s", nullptr, &error),
      "open temporary output file");
  EXPECT_EQ(error, ELOOP);
  p.release();
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

// A FIFO or a directory planted at a predictable name: the temp base
// joined to a suffix, for the final output, for an intermediate file, or
// for the file of pex_write_input. The call fails at once with the usual
// message, and an error that says what was found; nothing is made beside
// it. A FIFO nobody reads would hold a plain open until a reader came.
enum class NameKind { final_output, intermediate, write_input };
enum class Planted { fifo, fifo_being_read, directory };

struct PredictableName {
  const char *name = "";
  NameKind kind = NameKind::final_output;
};

struct PlantedThing {
  const char *name = "";
  Planted planted = Planted::fifo;
  int error = ENXIO;
};

using vex_test::PrintTo; // names the cases in GoogleTest's messages

class PlantedNameTest
    : public PexTest,
      public ::testing::WithParamInterface<std::tuple<PredictableName, PlantedThing>> {};

TEST_P(PlantedNameTest, IsRefusedAtOnce) {
  const NameKind kind = std::get<0>(GetParam()).kind;
  const Planted planted = std::get<1>(GetParam()).planted;
  TempDir dir;
  const std::string base = dir / "job", name = base + ".out";
  if (planted == Planted::directory)
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  else
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  Fd reader;
  if (planted == Planted::fifo_being_read)
    reader = Fd(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // For a FIFO nobody reads, a thread opens it for reading, which waits for
  // a writer: an open that waited for a reader would meet it rather than
  // hold the test for ever. Whichever open comes first, the answer must
  // be the same.
  std::thread waiting_reader;
  if (planted == Planted::fifo)
    waiting_reader = std::thread([&name] { Fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC)); });

  PexHolder p(pex_create_posix(PEX_RETAIN_TEMPS, "planted", base.c_str()));
  std::string result;
  if (kind == NameKind::write_input) {
    errno = 0;
    FILE *input = pex_write_input(p, PEX_NAME_IS_SUFFIX, ".out");
    result = input != nullptr ? "a stream" : std::strerror(errno);
    if (input != nullptr)
      std::fclose(input);
  } else {
    Args args = child({"exit", "0"});
    int flags = PEX_NAME_IS_SUFFIX | (kind == NameKind::final_output ? PEX_FINAL : 0);
    int stage_error = 0;
    const char *message =
        pex_add_stage(p, flags, child_path(), args.get(), ".out", nullptr, &stage_error);
    result = message != nullptr ? std::string(message) + ": " + std::strerror(stage_error)
                                : "started";
  }
  if (waiting_reader.joinable()) {
    // A writer that does not wait (O_RDWR) ends the thread's wait, and is
    // kept until the thread has seen it.
    Fd writer(open(name.c_str(), O_RDWR | O_CLOEXEC));
    waiting_reader.join();
  }
  p.release();
  const std::string expected = std::strerror(std::get<1>(GetParam()).error);
  EXPECT_EQ(result, kind == NameKind::write_input ? expected
                                                   : "open temporary output file: " + expected);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"job.out"});
}

const PredictableName predictable_names[] = {
    {.name = "FinalOutput", .kind = NameKind::final_output},
    {.name = "Intermediate", .kind = NameKind::intermediate},
    {.name = "WriteInput", .kind = NameKind::write_input},
};

const PlantedThing planted_things[] = {
    {.name = "Fifo", .planted = Planted::fifo},
    {.name = "FifoBeingRead", .planted = Planted::fifo_being_read},
    {.name = "Directory", .planted = Planted::directory, .error = EISDIR},
};

INSTANTIATE_TEST_SUITE_P(Names, PlantedNameTest,
                         ::testing::Combine(::testing::ValuesIn(predictable_names),
                                            ::testing::ValuesIn(planted_things)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// The names the caller gives for a final output and an error file are
// opened as given, even beside a temp base: its own FIFO, which it reads,
// and the null device.
TEST_F(PexTest, CallersOwnFifoAndNullDeviceAreOpenedAsGiven) {
  TempDir dir;
  const std::string base = dir / "job", fifo = dir / "output";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  PexHolder p(pex_create_posix(0, "own", base.c_str()));
  Args args = child({"both", "out", "err"});
  int error = 0;
  const char *message =
      pex_add_stage(p, PEX_FINAL, child_path(), args.get(), fifo.c_str(), null_device, &error);
  ASSERT_EQ(message, nullptr) << message << ": " << std::strerror(error);
  int status = -1;
  EXPECT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  char buffer[8];
  EXPECT_EQ(read(reader.get(), buffer, sizeof buffer), 3);
  p.release();
}

} // namespace
} // namespace vex_test
