// SPDX-License-Identifier: MIT
// The POSIX backend: starting children, wiring their descriptors, exec
// failures with and without the report pipe, waiting, files and streams.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/pex.h"
#include "pipeline/posix_backend.h"
#include "tests/common/sys_seam.h"
#include "tests/common/test_util.h"

extern char **environ;

namespace {

using sys_seam::call;
using vex_test::Args;
using vex_test::ChildResult;
using vex_test::Fd;
using vex_test::HygieneTest;
using vex_test::PrintTo;
using vex_test::TempDir;

const char *const test_child = VEX_TEST_CHILD;

struct TestPipe {
  Fd read;
  Fd write;
};

// A pipe whose ends close on exec, so that no child inherits them unasked.
TestPipe test_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// True when this process has no child at all: a child whose exec failed was
// already waited for by the backend.
bool no_child_left() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Where the child is made with clone3, the kernel resets the caller's
// handlers in it. After vfork, on Linux, the child learns them from one read
// of /proc/self/status, before anything else: one open and one close more.
// A build without that file asks each signal instead.
constexpr bool clone_child = VEX_HAVE_CLONE_CHILD != 0;
constexpr long status_file_closes = !clone_child && VEX_HAVE_PROC_SELF_STATUS != 0 ? 1 : 0;

// Where the host has process descriptors, the backend holds each child by
// one, and signals and waits through it; elsewhere it has the id alone.
constexpr bool process_fds = VEX_HAVE_PIDFD != 0;

// The call that reaps a child: through its descriptor, or by id with or
// without its resource usage.
call reaping_call(bool with_times) {
  if (process_fds)
    return call::pidfd_wait;
  return with_times ? call::wait4 : call::waitpid;
}

// This suite runs twice: against the backend as the host builds it, and, in
// pipeline_backend_pipe_test, against one whose exec failures come back over
// a report pipe: the child closes its read end first, and the parent closes
// both ends.
constexpr bool report_pipe = VEX_VFORK_SHARES_MEMORY == 0;
constexpr long report_pipe_child_closes = report_pipe ? 1 : 0;
constexpr long report_pipe_parent_closes = report_pipe ? 2 : 0;

// The calls a child makes are counted in this process only where the seam's
// vfork is the real one (x86-64); elsewhere it is a fork, and the child
// counts in its own copy.
#if defined(__x86_64__)
constexpr bool child_calls_counted = true;
#else
constexpr bool child_calls_counted = false;
#endif

struct SpawnResult {
  int pid = 0;
  const char *failed_call = nullptr;
  int error_number = 0;
};

class BackendTest : public HygieneTest {
protected:
  void SetUp() override {
    HygieneTest::SetUp();
    sys_seam::reset();
    pipeline_.program_name = "vex-test";
    pipeline_.backend = &posix_backend;
  }
  void TearDown() override {
    sys_seam::reset();
    posix_backend.finish(&pipeline_); // the descriptors of children not waited for here
    HygieneTest::TearDown();
  }

  SpawnResult spawn(int flags, const char *executable, const Args &argv, int in_fd, int out_fd,
                    int err_fd, int extra_fd = -1, char *const *env = nullptr) {
    SpawnResult r;
    r.pid = posix_backend.spawn_child(&pipeline_, flags, executable, argv.get(), env, in_fd, out_fd,
                                      err_fd, extra_fd, &r.failed_call, &r.error_number);
    return r;
  }

  // The raw status of a child that the backend started.
  int wait_for(int pid, pex_stage_times *times = nullptr) {
    int status = -1;
    const char *failed_call = nullptr;
    int error_number = 0;
    EXPECT_EQ(posix_backend.wait_child(&pipeline_, pid, &status, times, /*terminate_first=*/0,
                                       &failed_call, &error_number),
              0)
        << (failed_call ? failed_call : "") << ": " << std::strerror(error_number);
    return status;
  }

  pex_pipeline pipeline_{};
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// --- exec failures -------------------------------------------------------

struct ExecFailureCase {
  int flags = 0;
  const char *executable = "";
  const char *failed_call = "";
};

void PrintTo(const ExecFailureCase &c, std::ostream *os) { *os << c.failed_call; }

class ExecFailureTest : public BackendTest,
                        public ::testing::WithParamInterface<ExecFailureCase> {};

// With the report pipe the failure comes back as a result; the child prints
// nothing and ends with 255, and no descriptor is closed for the caller.
TEST_P(ExecFailureTest, ComesBackOverTheReportPipe) {
  const ExecFailureCase &c = GetParam();
  TempDir empty;
  vex_test::ScopedEnv path("PATH", empty.path().c_str());
  TestPipe out = test_pipe(), err = test_pipe();

  SpawnResult r =
      spawn(c.flags, c.executable, Args{c.executable}, 0, out.write.get(), err.write.get());
  EXPECT_EQ(r.pid, -1);
  ASSERT_NE(r.failed_call, nullptr);
  EXPECT_STREQ(r.failed_call, c.failed_call);
  EXPECT_EQ(r.error_number, ENOENT);
  EXPECT_TRUE(is_open(out.write.get()));
  EXPECT_TRUE(is_open(err.write.get()));

  EXPECT_TRUE(no_child_left());
  out.write = Fd();
  err.write = Fd();
  EXPECT_EQ(read_all(out.read.get()), "");
  EXPECT_EQ(read_all(err.read.get()), "");
}

const ExecFailureCase exec_failure_cases[] = {
    {.executable = "/nonexistent/vex-prog", .failed_call = "execv"},
    {.flags = PEX_LOOKUP_PATH, .executable = "vex-no-such-prog", .failed_call = "execvp"},
};

INSTANTIATE_TEST_SUITE_P(Calls, ExecFailureTest, ::testing::ValuesIn(exec_failure_cases));

struct MessageCase {
  const char *name = "";
  int flags = 0;
  const char *executable = "";
  bool error_read_only = false; // descriptor 2 of the child refuses writes
  const char *expected_out = "";
  const char *expected_err = "";
  int expected_code = 0;
};

class ExecMessageTest : public BackendTest, public ::testing::WithParamInterface<MessageCase> {};

// Without the report pipe the child starts as far as the caller can tell;
// the failure shows only in its message on its descriptor 2 and its status.
TEST_P(ExecMessageTest, WithoutReportPipe) {
  if (!report_pipe)
    GTEST_SKIP() << "the failure record always reaches the parent's memory here";
  const MessageCase &c = GetParam();
  TempDir empty;
  vex_test::ScopedEnv path("PATH", empty.path().c_str());
  TestPipe out = test_pipe(), err = test_pipe();
  Fd read_only(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);

  sys_seam::fail(call::pipe2, EMFILE);
  int out_fd = out.write.release();
  int err_fd = c.error_read_only ? read_only.release() : err.write.release();
  SpawnResult r = spawn(c.flags, c.executable, Args{c.executable}, 0, out_fd, err_fd);
  ASSERT_GT(r.pid, 0) << (r.failed_call ? r.failed_call : "");
  EXPECT_EQ(r.failed_call, nullptr);
  // The caller's copies are gone, as after any start.
  EXPECT_FALSE(is_open(out_fd));
  EXPECT_FALSE(is_open(err_fd));

  EXPECT_EQ(exit_code(wait_for(r.pid)), c.expected_code);
  err.write = Fd();
  EXPECT_EQ(read_all(out.read.get()), c.expected_out);
  EXPECT_EQ(read_all(err.read.get()), c.expected_err);
}

const MessageCase message_cases[] = {
    {.name = "Execv",
     .executable = "/nonexistent/vex-prog",
     .expected_err = "vex-test: error trying to exec '/nonexistent/vex-prog': execv: No such file "
                     "or directory\n",
     .expected_code = 255},
    {.name = "Execvp",
     .flags = PEX_LOOKUP_PATH,
     .executable = "vex-no-such-prog",
     .expected_err = "vex-test: error trying to exec 'vex-no-such-prog': execvp: No such file or "
                     "directory\n",
     .expected_code = 255},
    // Under PEX_MERGE_STDERR the message lands in the stage's output.
    {.name = "Merged",
     .flags = PEX_MERGE_STDERR,
     .executable = "/nonexistent/vex-prog",
     .expected_out = "vex-test: error trying to exec '/nonexistent/vex-prog': execv: No such file "
                     "or directory\n",
     .expected_code = 255},
    {.name = "UnwritableError",
     .executable = "/nonexistent/vex-prog",
     .error_read_only = true,
     .expected_code = 254},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExecMessageTest, ::testing::ValuesIn(message_cases),
                         vex_test::case_name);

// A failure before the child's descriptor 2 is replaced sends the message to
// the standard error it inherited.
TEST_F(BackendTest, EarlyFailureMessageGoesToInheritedError) {
  if (!report_pipe)
    GTEST_SKIP() << "the failure record always reaches the parent's memory here";
  ChildResult child = vex_test::run_in_child([this] {
    TestPipe in = test_pipe(), err = test_pipe();
    sys_seam::fail(call::pipe2, EMFILE);
    sys_seam::fail(call::dup2, EBADF); // the first dup2: input to 0
    SpawnResult r = spawn(0, "/nonexistent/vex-prog", Args{"x"}, in.read.get(), 1, err.write.get());
    if (r.pid <= 0)
      _exit(3);
    in.read.release(); // closed by the backend
    err.write.release();
    std::printf("%d\n", exit_code(wait_for(r.pid)));
  });
  EXPECT_TRUE(child.exited(0));
  EXPECT_EQ(child.out, "255\n");
  EXPECT_EQ(child.err, "vex-test: error trying to exec '/nonexistent/vex-prog': dup2: Bad file "
                       "descriptor\n");
}

// --- descriptor wiring ---------------------------------------------------

class WiringTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

// The given descriptors become 0, 1 and 2 and the parent's copies go. Under
// PEX_MERGE_STDERR the error descriptor is installed and then replaced by a
// copy of the output.
TEST_P(WiringTest, GivenDescriptorsBecomeTheStandardOnes) {
  bool merge = GetParam();
  TestPipe in = test_pipe(), out = test_pipe(), err = test_pipe();
  ASSERT_EQ(write(in.write.get(), "input", 5), 5);
  in.write = Fd();

  int in_fd = in.read.release(), out_fd = out.write.release(), err_fd = err.write.release();
  SpawnResult r = spawn(merge ? PEX_MERGE_STDERR : 0, test_child,
                        Args{test_child, "copy", "--", "err", "E"}, in_fd, out_fd, err_fd);
  ASSERT_GT(r.pid, 0) << (r.failed_call ? r.failed_call : "");
  for (int fd : {in_fd, out_fd, err_fd})
    EXPECT_FALSE(is_open(fd)) << fd;

  EXPECT_EQ(exit_code(wait_for(r.pid)), 0);
  EXPECT_EQ(read_all(out.read.get()), merge ? "inputE" : "input");
  EXPECT_EQ(read_all(err.read.get()), merge ? "" : "E");
}

INSTANTIATE_TEST_SUITE_P(Merge, WiringTest, ::testing::Bool());

// 0, 1 and 2 as themselves are inherited: nothing is duplicated, and the
// only closes are those of the status file and of the report pipe.
TEST_F(BackendTest, InheritedDescriptorsAreLeftAlone) {
  if (!child_calls_counted)
    GTEST_SKIP() << "the seam's vfork is a fork here";
  sys_seam::reset();
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "7"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(sys_seam::calls(call::dup2), 0);
  EXPECT_EQ(sys_seam::calls(call::close),
            status_file_closes + report_pipe_child_closes + report_pipe_parent_closes);
  EXPECT_EQ(exit_code(wait_for(r.pid)), 7);
}

// The stage sees 0, 1 and 2, plus whatever this process lets every child
// inherit, and nothing else: not the report pipe, not the read end of its
// own output pipe (extra_fd), not the parent's copy of its output.
TEST_F(BackendTest, StageSeesOnlyWhatItWasGiven) {
  std::set<int> expected = {0, 1, 2};
  for (int fd : vex_test::open_fds()) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      expected.insert(fd);
  }

  int fds[2];
  ASSERT_EQ(posix_backend.make_pipe(&pipeline_, fds, 0), 0);
  Fd read_end(fds[0]);
  SpawnResult r = spawn(0, test_child, Args{test_child, "fds"}, 0, fds[1], 2, fds[0]);
  ASSERT_GT(r.pid, 0);
  std::string listing = read_all(read_end.get());
  EXPECT_EQ(exit_code(wait_for(r.pid)), 0);

  std::set<int> seen;
  std::istringstream lines(listing);
  for (int fd; lines >> fd;)
    seen.insert(fd);
  EXPECT_EQ(seen, expected) << listing;
}

// --- environment ---------------------------------------------------------

TEST_F(BackendTest, ChosenEnvironmentAndEnvironRestored) {
  char *const *before = environ;
  Args env{"VEX_ONLY=1", "SECOND=two"};
  TestPipe out = test_pipe();
  SpawnResult r =
      spawn(0, test_child, Args{test_child, "env"}, 0, out.write.release(), 2, -1, env.get());
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(environ, before);
  // In any order: qemu's user mode hands the child its environment reversed.
  EXPECT_EQ(vex_test::sorted_lines(read_all(out.read.get())),
            vex_test::sorted_lines("VEX_ONLY=1\nSECOND=two\n"));
  EXPECT_EQ(exit_code(wait_for(r.pid)), 0);
}

TEST_F(BackendTest, NoEnvironmentMeansTheParents) {
  vex_test::ScopedEnv mark("VEX_BACKEND_MARK", "yes");
  TestPipe out = test_pipe();
  SpawnResult r = spawn(0, test_child, Args{test_child, "env"}, 0, out.write.release(), 2);
  ASSERT_GT(r.pid, 0);
  // Anywhere in the list: qemu's user mode hands the child its environment reversed.
  const std::vector<std::string> entries = vex_test::sorted_lines(read_all(out.read.get()));
  EXPECT_EQ(std::ranges::count(entries, "VEX_BACKEND_MARK=yes"), 1);
  EXPECT_EQ(exit_code(wait_for(r.pid)), 0);
}

// --- waiting -------------------------------------------------------------

// The child burns 300 ms of its own user time, measured by itself; the
// wait reports at least that much. Only the wait's calls are counted: after
// vfork the start looks at the child through its descriptor as well.
TEST_F(BackendTest, CpuTimesComeFromTheWait) {
  SpawnResult r = spawn(0, test_child, Args{test_child, "spin", "300"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  sys_seam::reset(); // the start may look at its child through its descriptor
  pex_stage_times times{-1, -1, -1, -1};
  EXPECT_EQ(exit_code(wait_for(r.pid, &times)), 0);
  EXPECT_GE(times.user_seconds * 1000000 + times.user_microseconds, 300000);
  EXPECT_GE(times.user_microseconds, 0);
  EXPECT_LT(times.user_microseconds, 1000000);
  EXPECT_GE(times.system_seconds, 0);
  EXPECT_GE(times.system_microseconds, 0);
  EXPECT_LT(times.system_microseconds, 1000000);
  EXPECT_EQ(sys_seam::calls(reaping_call(/*with_times=*/true)), 1);
  EXPECT_EQ(sys_seam::calls(call::waitpid), 0);
}

// pex_run_single waits for its stage as soon as it has started, before
// anything could signal it: the stage is held by its id, with no process
// descriptor made, looked at or closed. A pipeline's stages keep theirs
// where the host has them.
TEST_F(BackendTest, RunSingleHoldsItsStageByIdAlone) {
  sys_seam::reset();
  int status = -1;
  int error = 0;
  Args argv{test_child, "exit", "4"};
  ASSERT_EQ(pex_run_single(PEX_FINAL, test_child, argv.get(), "vex-test", /*output_name=*/nullptr,
                           /*ERRNAME=*/nullptr, &status, &error),
            nullptr)
      << std::strerror(error);
  EXPECT_EQ(exit_code(status), 4);
  EXPECT_EQ(sys_seam::calls(call::pidfd_open), 0);
  EXPECT_EQ(sys_seam::calls(call::pidfd_wait), 0);
  EXPECT_EQ(sys_seam::calls(call::waitpid), 1);
}

TEST_F(BackendTest, TerminateFirstEndsARunningChild) {
  SpawnResult r = spawn(0, test_child, Args{test_child, "wait"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  int status = -1;
  const char *failed_call = nullptr;
  int error_number = 0;
  ASSERT_EQ(posix_backend.wait_child(&pipeline_, r.pid, &status, nullptr, /*terminate_first=*/1,
                                     &failed_call, &error_number),
            0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(BackendTest, TerminateFirstOnAnEndedChildCollectsItsStatus) {
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "3"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT), 0);
  int status = -1;
  const char *failed_call = nullptr;
  int error_number = 0;
  ASSERT_EQ(posix_backend.wait_child(&pipeline_, r.pid, &status, nullptr, /*terminate_first=*/1,
                                     &failed_call, &error_number),
            0);
  EXPECT_EQ(exit_code(status), 3);
}

TEST_F(BackendTest, WaitForAProcessThatIsNotAChild) {
  int status = 12345;
  const char *failed_call = nullptr;
  int error_number = 0;
  EXPECT_EQ(posix_backend.wait_child(&pipeline_, getpid(), &status, nullptr,
                                     /*terminate_first=*/0, &failed_call, &error_number),
            -1);
  EXPECT_STREQ(failed_call, "wait");
  EXPECT_EQ(error_number, ECHILD);
  EXPECT_EQ(status, 12345);
}

// A process id of 0 or below names a group of processes: no signal goes out
// and no other child is taken. Run in a session of its own, so that a
// signal to its group would end only that child.
TEST_F(BackendTest, GroupProcessIdsAreRefused) {
  ChildResult child = vex_test::run_in_child([this] {
    if (setsid() < 0)
      _exit(3);
    int kid = fork();
    if (kid == 0)
      _exit(9);
    for (int pid : {0, -1 * getpid()}) {
      int status = 12345;
      const char *failed_call = nullptr;
      int error_number = 0;
      int result = posix_backend.wait_child(&pipeline_, pid, &status, nullptr,
                                            /*terminate_first=*/1, &failed_call, &error_number);
      std::printf("%d %s %d %d\n", result, failed_call ? failed_call : "-", error_number == ECHILD,
                  status);
    }
    int status;
    std::printf("%d %ld\n", waitpid(kid, &status, 0) == kid ? exit_code(status) : -1,
                sys_seam::calls(call::kill));
  });
  EXPECT_TRUE(child.exited(0)) << child.status;
  EXPECT_EQ(child.out, "-1 wait 1 12345\n-1 wait 1 12345\n9 0\n");
}

class InterruptedWaitTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

// A signal handled by the caller interrupts the wait; the wait goes on, and
// the status comes back as if nothing had happened. SIGTERM goes out once,
// to a child that runs until it comes.
TEST_P(InterruptedWaitTest, IsRepeated) {
  const bool with_times = GetParam();
  SpawnResult r = spawn(0, test_child, Args{test_child, "wait"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  sys_seam::fail(reaping_call(with_times), EINTR, 1, 2);
  pex_stage_times times{};
  int status = 12345;
  const char *failed_call = nullptr;
  int error_number = 0;
  EXPECT_EQ(posix_backend.wait_child(&pipeline_, r.pid, &status, with_times ? &times : nullptr,
                                     /*terminate_first=*/1, &failed_call, &error_number),
            0);
  EXPECT_EQ(failed_call, nullptr);
  EXPECT_EQ(sys_seam::calls(reaping_call(with_times)), 3);
  EXPECT_EQ(sys_seam::calls(process_fds ? call::pidfd_signal : call::kill), 1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

INSTANTIATE_TEST_SUITE_P(Times, InterruptedWaitTest, ::testing::Bool());

// Once the caller has reaped a child itself, its id may name an unrelated
// process: release must send that id no signal. The wait reports the child
// as no longer ours.
TEST_F(BackendTest, TerminateFirstSignalsNoChildTheCallerReaped) {
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "3"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  int own_status;
  ASSERT_EQ(waitpid(r.pid, &own_status, 0), r.pid);
  sys_seam::reset();

  int status = 12345;
  const char *failed_call = nullptr;
  int error_number = 0;
  EXPECT_EQ(posix_backend.wait_child(&pipeline_, r.pid, &status, nullptr, /*terminate_first=*/1,
                                     &failed_call, &error_number),
            -1);
  EXPECT_STREQ(failed_call, "wait");
  EXPECT_EQ(error_number, ECHILD);
  EXPECT_EQ(status, 12345);
  EXPECT_EQ(sys_seam::calls(call::kill), 0);
}

// A running child is held by a close-on-exec descriptor above the standard
// ones from its start until it is waited for, where the host has them.
TEST_F(BackendTest, ARunningChildIsHeldByDescriptor) {
  std::set<int> before = vex_test::open_fds();
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "0"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0);
  std::set<int> held;
  for (int fd : vex_test::open_fds())
    if (before.count(fd) == 0)
      held.insert(fd);
  EXPECT_EQ(held.size(), process_fds ? 1u : 0u);
  for (int fd : held) {
    EXPECT_GT(fd, 2);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(exit_code(wait_for(r.pid)), 0);
  EXPECT_EQ(vex_test::open_fds(), before);
}

// --- refused process-descriptor calls ----------------------------------------

// A sandbox's filter may refuse a single system call with EPERM or ENOSYS.
// Each case refuses one call of the process descriptors: with a seccomp
// filter for its system call, as a sandbox does, installed in a process
// made for the case (a filter is inherited and cannot be removed), or
// through the seam where only that wrapper is refused. Statuses, CPU times
// and release must come out as without the refusal.
enum class Refusal { filter, seam };

struct RefusedCallCase {
  const char *name = "";
  Refusal by = Refusal::filter;
  long number = -1;                    // the system call the filter refuses
  call seam_call = call::pidfd_signal; // the call the seam refuses
  int error = EPERM;
};

#if defined(__linux__) && defined(SYS_pidfd_send_signal) &&                                        \
    (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
constexpr unsigned filter_arch = AUDIT_ARCH_X86_64;
#else
constexpr unsigned filter_arch = AUDIT_ARCH_AARCH64;
#endif
constexpr long pidfd_send_signal_number = SYS_pidfd_send_signal;
constexpr long waitid_number = SYS_waitid;

// Makes the system call `number` fail with `error` in this process and all
// it starts from now on. The architecture is checked first, so that no other
// call table's number is taken for it. 0, or the error number of prctl
// (ENOTSUP where the filter is not in effect, or this host has none here).
int refuse_system_call(long number, int error) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return errno;
  // In effect: the call fails with the filter's error, not with the
  // kernel's answer to its bad arguments (EBADF, EINVAL).
  if (syscall(number, -1, -1, nullptr, 0, nullptr) != -1 || errno != error)
    return ENOTSUP;
  return 0;
}
#else
constexpr long pidfd_send_signal_number = -1;
constexpr long waitid_number = -1;
int refuse_system_call(long, int) { return ENOTSUP; }
#endif

// The stage that ignores SIGTERM in the case process below, ended with it
// should its release never return: an orphan would hold the case's output
// open, and the test would wait for it for ever.
volatile sig_atomic_t stage_to_end = 0;
void end_case(int) {
  if (stage_to_end > 0)
    kill(stage_to_end, SIGKILL);
  _exit(99);
}

class RefusedCallTest : public BackendTest,
                        public ::testing::WithParamInterface<RefusedCallCase> {
protected:
  // wait_child, its result written as "status" or "failed_call error".
  std::string waited(int pid, pex_stage_times *times, int terminate_first) {
    int status = -1;
    const char *failed_call = nullptr;
    int error_number = 0;
    if (posix_backend.wait_child(&pipeline_, pid, &status, times, terminate_first, &failed_call,
                                 &error_number) != 0)
      return std::string(failed_call) + " " + std::strerror(error_number);
    if (WIFSIGNALED(status))
      return "killed by " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(exit_code(status));
  }
};

// In a process of its own, which reports on its standard output: a stage
// that spins 50 ms of CPU time and exits, waited for with its times; a
// stage that ignores SIGTERM, released (SIGKILL after the grace); a stage
// the caller reaped itself, released (no signal at all); then no child left.
// An alarm ends the process should a release never return.
TEST_P(RefusedCallTest, TakesTheWayById) {
  const RefusedCallCase &c = GetParam();
  ChildResult r = vex_test::run_in_child([&] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // what was done before a hang is shown
    signal(SIGALRM, end_case);
    alarm(60);
    if (c.by == Refusal::seam) {
      sys_seam::fail_always(c.seam_call, c.error);
    } else if (int error = refuse_system_call(c.number, c.error)) {
      std::printf("no seccomp filter here: %s", std::strerror(error));
      return;
    }
    pex_stage_times times{};
    SpawnResult s =
        spawn(0, test_child, Args{test_child, "spin", "50", "--", "exit", "3"}, 0, 1, 2);
    std::string end = waited(s.pid, &times, /*terminate_first=*/0);
    bool spun = times.user_seconds * 1000 + times.user_microseconds / 1000 >= 50;
    std::printf("%s, %s\n", end.c_str(), spun ? "50 ms or more" : "less than 50 ms");

    signal(SIGTERM, SIG_IGN);
    s = spawn(0, test_child, Args{test_child, "wait"}, 0, 1, 2);
    stage_to_end = s.pid;
    std::printf("%s\n", waited(s.pid, nullptr, /*terminate_first=*/1).c_str());
    stage_to_end = 0;
    signal(SIGTERM, SIG_DFL);

    s = spawn(0, test_child, Args{test_child, "exit", "0"}, 0, 1, 2);
    int status;
    waitpid(s.pid, &status, 0);
    long kills = sys_seam::calls(call::kill);
    std::printf("%s, ", waited(s.pid, nullptr, /*terminate_first=*/1).c_str());
    std::printf("%ld signals\n", sys_seam::calls(call::kill) - kills);
    std::printf("%s", no_child_left() ? "none left" : "a child left");
  });
  if (r.out.starts_with("no seccomp filter here"))
    GTEST_SKIP() << r.out;
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, "exit 3, 50 ms or more\nkilled by " + std::to_string(SIGKILL) + "\nwait " +
                       std::strerror(ECHILD) + ", 0 signals\nnone left");
}

const RefusedCallCase refused_call_cases[] = {
    {.name = "SignalFilteredEperm", .number = pidfd_send_signal_number, .error = EPERM},
    {.name = "SignalFilteredEnosys", .number = pidfd_send_signal_number, .error = ENOSYS},
    {.name = "WaitFilteredEperm", .number = waitid_number, .error = EPERM},
    {.name = "WaitFilteredEnosys", .number = waitid_number, .error = ENOSYS},
    {.name = "SignalRefused", .by = Refusal::seam, .seam_call = call::pidfd_signal},
    {.name = "WaitRefused", .by = Refusal::seam, .seam_call = call::pidfd_wait, .error = ENOSYS},
};

INSTANTIATE_TEST_SUITE_P(Calls, RefusedCallTest, ::testing::ValuesIn(refused_call_cases),
                         vex_test::case_name);

// A caller may start its children in a pid namespace it is not in itself
// (unshare(CLONE_NEWPID) without a fork). There the child sees its parent
// as 0: a parent out of sight, not a dead one, and the program runs.
TEST_F(BackendTest, EndWithParentRunsWhereTheParentIsOutOfSight) {
#if defined(__linux__)
  ChildResult child = vex_test::run_in_child([this] {
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      std::printf("no pid namespace: %s", std::strerror(errno));
      return;
    }
    SpawnResult r =
        spawn(PEX_END_WITH_PARENT, test_child, Args{test_child, "exit", "0"}, 0, 1, 2);
    std::printf("%d", r.pid > 0 ? exit_code(wait_for(r.pid)) : -1);
  });
  if (child.out.rfind("no pid namespace", 0) == 0)
    GTEST_SKIP() << child.out;
  EXPECT_TRUE(child.exited(0)) << child.status;
  EXPECT_EQ(child.out, "0");
#else
  GTEST_SKIP() << "pid namespaces are Linux's";
#endif
}

#if defined(VEX_FIRST_START)
// The first start of a process, on a stack of the caller's own (a block of
// the heap with no guard below it), looking its program up along PATH or
// not: the library's frames and the child's stay within pex_start_stack,
// whatever the dynamic linker's debugging or an audit module with a deep
// frame would add, and the caller gets its status.
struct LoaderCase {
  const char *name = "";
  std::vector<std::string> env = {};
};

class FirstStartTest : public BackendTest,
                       public ::testing::WithParamInterface<std::tuple<LoaderCase, bool>> {};

TEST_P(FirstStartTest, KeepsWithinTheStatedStack) {
  const auto &[loader, lookup] = GetParam();
  TempDir dir;
  std::string child_dir = test_child;
  child_dir.erase(child_dir.rfind('/'));
  std::vector<std::string> env = {"PATH=/nonexistent-a:" + child_dir + ":/bin",
                                   "LD_DEBUG_OUTPUT=" + (dir / "ld")};
  for (const std::string &entry : loader.env)
    env.push_back(entry);
  std::vector<std::string> argv = {VEX_FIRST_START};
  if (lookup)
    argv.insert(argv.end(), {"--lookup", "vex_test_child"});
  else
    argv.push_back(test_child);
  argv.insert(argv.end(), {"exit", "7"});

  ChildResult r = vex_test::run_program(argv, &env);
  EXPECT_TRUE(r.exited(7)) << r.status << " " << r.err;
  long long depth = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "stack %lld", &depth), 1) << r.out;
  EXPECT_GT(depth, 0);
  EXPECT_LE(depth, pex_start_stack);
}

const LoaderCase loader_cases[] = {
    {.name = "Plain"},
    {.name = "DebugBindings", .env = {"LD_DEBUG=bindings"}},
    {.name = "DeepAuditModule", .env = {std::string("LD_AUDIT=") + VEX_DEEP_AUDIT}},
    {.name = "BindNow", .env = {"LD_BIND_NOW=1"}},
};

INSTANTIATE_TEST_SUITE_P(
    Loader, FirstStartTest,
    ::testing::Combine(::testing::ValuesIn(loader_cases), ::testing::Bool()), [](const ::testing::TestParamInfo<std::tuple<LoaderCase, bool>> &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Lookup" : "Path");
    });
#endif

// --- files and streams ---------------------------------------------------

struct OpenOutCase {
  const char *name = "";
  bool existing = false; // the file holds "old" before
  int append = 0;
  mode_t umask_value = 022;
  const char *expected = "";
  mode_t expected_mode = 0; // of a new file
  int no_follow = 0;
};

class OpenOutTest : public BackendTest, public ::testing::WithParamInterface<OpenOutCase> {};

TEST_P(OpenOutTest, AppendsOrTruncatesWithModeLessUmask) {
  const OpenOutCase &c = GetParam();
  TempDir dir;
  std::string path = dir / "out";
  if (c.existing)
    vex_test::write_file(path, "old", 0600);

  mode_t saved = umask(c.umask_value);
  Fd fd(posix_backend.open_out(&pipeline_, path.c_str(), /*binary=*/0, c.append, c.no_follow));
  umask(saved);
  ASSERT_GE(fd.get(), 3) << std::strerror(errno);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write(fd.get(), "new", 3), 3);
  EXPECT_EQ(vex_test::read_file(path), c.expected);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, c.existing ? 0600 : c.expected_mode);
}

const OpenOutCase open_out_cases[] = {
    {.name = "Truncate", .existing = true, .expected = "new"},
    {.name = "Append", .existing = true, .append = 1, .expected = "oldnew"},
    {.name = "NewUmask022", .expected = "new", .expected_mode = 0644},
    {.name = "NewUmask077",
     .append = 1,
     .umask_value = 077,
     .expected = "new",
     .expected_mode = 0600},
    {.name = "NewUmask0", .umask_value = 0, .expected = "new", .expected_mode = 0666},
    {.name = "NoFollowNew", .expected = "new", .expected_mode = 0644, .no_follow = 1},
    {.name = "NoFollowExisting",
     .existing = true,
     .append = 1,
     .expected = "oldnew",
     .no_follow = 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenOutTest, ::testing::ValuesIn(open_out_cases),
                         vex_test::case_name);

// A symbolic link where the pipeline made a name is refused, and what it
// points to stays untouched; the caller's own names follow links as usual.
TEST_F(BackendTest, OpenOutRefusesAPlantedLinkOnlyWhenAsked) {
  TempDir dir;
  vex_test::write_file(dir / "victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  errno = 0;
  EXPECT_EQ(posix_backend.open_out(&pipeline_, (dir / "link").c_str(), 0, 0, /*no_follow=*/1), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(vex_test::read_file(dir / "victim"), "precious");
  Fd fd(posix_backend.open_out(&pipeline_, (dir / "link").c_str(), 0, 0, /*no_follow=*/0));
  EXPECT_GE(fd.get(), 3);
  EXPECT_EQ(vex_test::read_file(dir / "victim"), "");
}

TEST_F(BackendTest, OpenInReadsAndReportsErrno) {
  TempDir dir;
  vex_test::write_file(dir / "in", "data");
  Fd fd(posix_backend.open_in(&pipeline_, (dir / "in").c_str(), /*binary=*/1));
  ASSERT_GE(fd.get(), 3);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(read_all(fd.get()), "data");

  errno = 0;
  EXPECT_EQ(posix_backend.open_in(&pipeline_, (dir / "missing").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(BackendTest, StreamToClosedDescriptorFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(posix_backend.stream_to_fd(&pipeline_, fds[1], 0), nullptr);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(BackendTest, StreamToFdClosesOnExecFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd read_end(fds[0]);
  EXPECT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  FILE *stream = posix_backend.stream_to_fd(&pipeline_, fds[1], 1);
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("text", stream);
  std::fclose(stream);
  EXPECT_EQ(read_all(read_end.get()), "text");
}

// When fcntl fails no stream is made and the descriptor stays open and with
// the caller, as it was.
TEST_F(BackendTest, StreamToFdWhenFcntlFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  sys_seam::fail(call::fcntl, EIO);
  errno = 0;
  EXPECT_EQ(posix_backend.stream_to_fd(&pipeline_, fds[1], 0), nullptr);
  EXPECT_EQ(errno, EIO);
  int flags = fcntl(fds[1], F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & FD_CLOEXEC, 0);
}

TEST_F(BackendTest, StreamFromFdReads) {
  TestPipe p = test_pipe();
  ASSERT_EQ(write(p.write.get(), "abc", 3), 3);
  p.write = Fd();
  FILE *stream = posix_backend.stream_from_fd(&pipeline_, p.read.release(), 0);
  ASSERT_NE(stream, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, stream), 3u);
  EXPECT_STREQ(buf, "abc");
  std::fclose(stream);
}

// --- vfork failing -------------------------------------------------------

// A start that fails is tried again after 1, 2, 4 and 8 seconds: four
// attempts, with a sleep after the last one too. While no start succeeds the
// given descriptors stay with the caller and the report pipe is closed (the
// fixture finds any descriptor left over); once one does, the backend owns
// and has closed them.
struct VforkFailureCase {
  const char *name = "";
  long failures = -1; // the starts that fail, from the first; -1: every one
  std::vector<unsigned> sleeps;
};

class VforkFailureTest : public BackendTest,
                         public ::testing::WithParamInterface<VforkFailureCase> {};

TEST_P(VforkFailureTest, IsTriedFourTimes) {
  const VforkFailureCase &c = GetParam();
  TestPipe in = test_pipe(), out = test_pipe();
  sys_seam::fail(call::vfork, EAGAIN, 1, c.failures);
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "4"}, in.read.get(),
                        out.write.get(), 2);
  EXPECT_EQ(sys_seam::calls(call::vfork), 4);
  EXPECT_EQ(sys_seam::sleeps(), c.sleeps);
  if (c.failures < 0) {
    EXPECT_EQ(r.pid, -1);
    EXPECT_STREQ(r.failed_call, clone_child ? "clone3" : "vfork");
    EXPECT_EQ(r.error_number, EAGAIN);
    EXPECT_TRUE(is_open(in.read.get()));
    EXPECT_TRUE(is_open(out.write.get()));
  } else {
    ASSERT_GT(r.pid, 0);
    EXPECT_FALSE(is_open(in.read.release()));
    EXPECT_FALSE(is_open(out.write.release()));
    EXPECT_EQ(exit_code(wait_for(r.pid)), 4);
  }
}

const VforkFailureCase vfork_failure_cases[] = {
    {.name = "FailingEveryTime", .sleeps = {1, 2, 4, 8}},
    {.name = "SucceedingOnTheLastAttempt", .failures = 3, .sleeps = {1, 2, 4}},
};

INSTANTIATE_TEST_SUITE_P(Starts, VforkFailureTest, ::testing::ValuesIn(vfork_failure_cases),
                         vex_test::case_name);

// A kernel before 5.5, or a sandbox's filter, refuses clone3; with no
// descriptor to spare (EMFILE, ENFILE) clone3 cannot make the child's
// process descriptor. Either way the child is made with vfork at once, and
// an exec failure still comes back. Any other failure of clone3 is a failed
// start, retried after a sleep.
struct CloneRefusalCase {
  const char *name = "";
  int error = 0;
  bool falls_back = true;
};

class CloneRefusalTest : public BackendTest,
                         public ::testing::WithParamInterface<CloneRefusalCase> {};

TEST_P(CloneRefusalTest, FallsBackToVforkOrRetries) {
  if (!clone_child)
    GTEST_SKIP() << "children are made with vfork here";
  const CloneRefusalCase &c = GetParam();
  sys_seam::fail(call::clone, c.error);
  SpawnResult r = spawn(0, "/nonexistent/vex-prog", Args{"x"}, 0, 1, 2);
  EXPECT_EQ(r.pid, -1);
  EXPECT_STREQ(r.failed_call, "execv");
  EXPECT_EQ(r.error_number, ENOENT);
  EXPECT_EQ(sys_seam::calls(call::clone), c.falls_back ? 1 : 2);
  EXPECT_EQ(sys_seam::sleeps(), c.falls_back ? std::vector<unsigned>{} : std::vector<unsigned>{1});
  EXPECT_TRUE(no_child_left());
}

const CloneRefusalCase clone_refusal_cases[] = {
    {.name = "NoSystemCall", .error = ENOSYS},
    {.name = "UnknownFlag", .error = EINVAL},
    {.name = "Filtered", .error = EPERM},
    {.name = "NoDescriptorToSpare", .error = EMFILE},
    {.name = "NoFileToSpareInTheSystem", .error = ENFILE},
    {.name = "NoProcessToSpare", .error = EAGAIN, .falls_back = false},
};

INSTANTIATE_TEST_SUITE_P(Errors, CloneRefusalTest, ::testing::ValuesIn(clone_refusal_cases),
                         vex_test::case_name);

// --- failures in the child and in the parent's closes --------------------

struct ChildFailureCase {
  const char *name = "";
  int flags = 0;
  bool lookup = false;        // run through execvp
  bool extra = false;         // hand an extra descriptor to close
  call failing = call::execve; // which call fails
  long nth = 1;               // its number, counting the child's calls in order
  int error = 0;
  const char *expected_call = "";
};

class ChildFailureTest : public BackendTest,
                         public ::testing::WithParamInterface<ChildFailureCase> {};

// In the child, in order: dup2 of in_fd, out_fd, err_fd (dup2 1 to 3);
// their closes (close 1 to 3); close of extra_fd (close 4); the merge (dup2
// 4); exec. The closes of /proc/self/status, where the child reads it, and
// of the report pipe's read end, where there is one, come before them.
TEST_P(ChildFailureTest, IsReportedAndNothingIsClosed) {
  if (!child_calls_counted)
    GTEST_SKIP() << "the seam's vfork is a fork here";
  const ChildFailureCase &c = GetParam();
  TestPipe in = test_pipe(), out = test_pipe(), err = test_pipe(), extra = test_pipe();

  sys_seam::fail(c.failing, c.error,
                 c.nth + (c.failing == call::close
                              ? status_file_closes + report_pipe_child_closes
                              : 0));
  // The seam fails the exec before any search, so the name need not exist.
  const char *executable = c.lookup ? "vex_test_child" : test_child;
  SpawnResult r =
      spawn(c.flags | (c.lookup ? PEX_LOOKUP_PATH : 0), executable, Args{test_child, "exit", "0"},
            in.read.get(), out.write.get(), err.write.get(), c.extra ? extra.read.get() : -1);
  EXPECT_EQ(r.pid, -1);
  ASSERT_NE(r.failed_call, nullptr);
  EXPECT_STREQ(r.failed_call, c.expected_call);
  EXPECT_EQ(r.error_number, c.error);
  for (int fd : {in.read.get(), out.write.get(), err.write.get(), extra.read.get()})
    EXPECT_TRUE(is_open(fd)) << fd;
  EXPECT_TRUE(no_child_left());
}

const ChildFailureCase child_failure_cases[] = {
    {.name = "DupInput", .failing = call::dup2, .error = EBADF, .expected_call = "dup2"},
    {.name = "CloseInput",
     .failing = call::close,
     .nth = 1,
     .error = EIO,
     .expected_call = "close"},
    {.name = "DupError", .failing = call::dup2, .nth = 3, .error = EMFILE, .expected_call = "dup2"},
    {.name = "CloseError",
     .failing = call::close,
     .nth = 3,
     .error = EINTR,
     .expected_call = "close"},
    {.name = "CloseExtra",
     .extra = true,
     .failing = call::close,
     .nth = 4,
     .error = EIO,
     .expected_call = "close"},
    {.name = "Merge",
     .flags = PEX_MERGE_STDERR,
     .failing = call::dup2,
     .nth = 4,
     .error = EBUSY,
     .expected_call = "dup2"},
    {.name = "Execv", .failing = call::execve, .error = EACCES, .expected_call = "execv"},
    // The search along "PATH" runs each candidate with execve; a failure
    // other than a missing file ends it and is reported as "execvp".
    {.name = "Execvp",
     .lookup = true,
     .failing = call::execve,
     .error = E2BIG,
     .expected_call = "execvp"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChildFailureTest, ::testing::ValuesIn(child_failure_cases),
                         vex_test::case_name);

// A child that ends before its exec (here by a signal it gets while it wires
// its input) never ran the program: where the child shares the parent's
// memory, the start fails, named by the call that made the child, with
// EFAULT for a fault of its own and EINTR for a signal from outside. Over a
// report pipe nothing tells that apart from a program that died at once.
struct EarlyEndCase {
  const char *name = "";
  int signal_number = 0;
  int expected_error = 0;
};

class EarlyEndTest : public BackendTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEndTest, IsAFailedStart) {
  if (!child_calls_counted)
    GTEST_SKIP() << "the seam's vfork is a fork here";
  const EarlyEndCase &c = GetParam();
  TestPipe in = test_pipe();
  sys_seam::signal_process(call::dup2, c.signal_number);
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "0"}, in.read.get(), 1, 2);
  if (report_pipe) {
    ASSERT_GT(r.pid, 0);
    int status = wait_for(r.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    in.read.release(); // the backend closed its copy once the child had started
    return;
  }
  EXPECT_EQ(r.pid, -1);
  ASSERT_NE(r.failed_call, nullptr);
  EXPECT_STREQ(r.failed_call, clone_child ? "clone3" : "vfork");
  EXPECT_EQ(r.error_number, c.expected_error);
  EXPECT_TRUE(is_open(in.read.get()));
  EXPECT_TRUE(no_child_left());
}

const EarlyEndCase early_end_cases[] = {
    {.name = "Fault", .signal_number = SIGSEGV, .expected_error = EFAULT},
    {.name = "SignalFromOutside", .signal_number = SIGTERM, .expected_error = EINTR},
};

INSTANTIATE_TEST_SUITE_P(Signals, EarlyEndTest, ::testing::ValuesIn(early_end_cases),
                         vex_test::case_name);

// Where vfork is a fork (valgrind, an emulator), the child marks nothing in
// this process's memory: it can report no failure there, and its start is no
// failure either.
TEST_F(BackendTest, StartsWhereVforkIsAFork) {
  sys_seam::fail_always(call::clone, ENOSYS);
  sys_seam::vfork_is_fork(true);
  SpawnResult r = spawn(0, test_child, Args{test_child, "exit", "5"}, 0, 1, 2);
  ASSERT_GT(r.pid, 0) << (r.failed_call != nullptr ? r.failed_call : "");
  EXPECT_EQ(exit_code(wait_for(r.pid)), 5);
}

// One descriptor handed for both output and error is installed twice in the
// child and closed once there and once in the parent: a second close in the
// parent could shut a descriptor another thread has just been given.
TEST_F(BackendTest, OneDescriptorForTwoStreamsIsClosedOnce) {
  if (!child_calls_counted)
    GTEST_SKIP() << "the seam's vfork is a fork here";
  TestPipe out = test_pipe();
  sys_seam::reset();
  SpawnResult r =
      spawn(0, test_child, Args{test_child, "exit", "3"}, 0, out.write.get(), out.write.get());
  ASSERT_GT(r.pid, 0);
  out.write.release();
  EXPECT_EQ(sys_seam::calls(call::dup2), 2);
  EXPECT_EQ(sys_seam::calls(call::close), status_file_closes + report_pipe_child_closes + 1 +
                                               report_pipe_parent_closes + 1);
  EXPECT_EQ(exit_code(wait_for(r.pid)), 3);
}

// After the start the parent closes its copies of in_fd and out_fd. A close
// that fails there does not lose the running child: its id comes back, the
// copies after it are closed too, and the child is the caller's to wait for.
TEST_F(BackendTest, ParentCloseFailureKeepsTheChild) {
  if (!child_calls_counted)
    GTEST_SKIP() << "the seam's vfork is a fork here";
  TestPipe in = test_pipe(), out = test_pipe();
  // Closes: the status file and the report pipe's read end in the child,
  // then its in and out; the report pipe's two ends in the parent, then its
  // in (the one made to fail) and out.
  sys_seam::fail(call::close, EIO,
                 status_file_closes + report_pipe_child_closes + 2 +
                     report_pipe_parent_closes + 1);
  SpawnResult r =
      spawn(0, test_child, Args{test_child, "exit", "5"}, in.read.get(), out.write.get(), 2);
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(r.failed_call, nullptr);
  EXPECT_FALSE(is_open(out.write.get()));
  out.write.release();
  EXPECT_EQ(exit_code(wait_for(r.pid)), 5);
}

// --- files that are not programs ------------------------------------------

// A file in the tool's place: its text, then the first `program_bytes` bytes
// of the helper child program (a binary cut short), with `mode`.
struct ToolFile {
  const char *text = "";
  std::size_t program_bytes = 0;
  mode_t mode = 0755;
};

constexpr ToolFile empty_file{};
constexpr ToolFile truncated_program{.program_bytes = 100};
constexpr ToolFile script{.text = "#!/bin/sh\nexit 7\n"};
constexpr ToolFile script_without_interpreter{.text = "#!/nonexistent/sh\nexit 7\n"};
constexpr ToolFile not_executable{.text = "#!/bin/sh\nexit 7\n", .mode = 0644};

void place_tool(const std::string &path, const ToolFile &file) {
  vex_test::write_file(path,
                       file.text + vex_test::read_file(test_child).substr(0, file.program_bytes),
                       static_cast<int>(file.mode));
}

// How a start ended: the exec call reported and its error number, or the
// exit code of the child that ran (-1 when none did).
struct StartOutcome {
  std::string failed_call = "";
  int error_number = 0;
  int exit_code = -1;
  bool operator==(const StartOutcome &) const = default;
};

void PrintTo(const StartOutcome &o, std::ostream *os) {
  *os << "{" << o.failed_call << " " << o.error_number << ", exit " << o.exit_code << "}";
}

// "tool" in the first and second directories along "PATH", run by the first
// one's path or, under PEX_LOOKUP_PATH, by name.
struct ToolFileCase {
  const char *name = "";
  ToolFile first = empty_file;
  std::optional<ToolFile> second = std::nullopt;
  int flags = 0;
  StartOutcome outcome = {};
};

class ToolFileTest : public BackendTest, public ::testing::WithParamInterface<ToolFileCase> {};

// A file the system refuses to execute is an exec failure, by path and along
// "PATH" alike: no shell runs it (under one the empty file would succeed and
// the truncated binary would print a shell's complaint), and nothing is
// printed. A "#!" script runs, since the system itself starts its
// interpreter. Whatever the outcome, the error descriptor is the child's
// exactly when it started, and no child is left.
TEST_P(ToolFileTest, StartsOnlyWhatTheSystemRuns) {
  const ToolFileCase &c = GetParam();
  if (c.first.program_bytes > 0 && vex_test::under_emulator())
    GTEST_SKIP() << vex_test::emulator_takes_cut_binaries;
  TempDir first, second;
  place_tool(first / "tool", c.first);
  if (c.second)
    place_tool(second / "tool", *c.second);
  vex_test::ScopedEnv search("PATH",
                             ("/nonexistent:" + first.path() + ":" + second.path()).c_str());
  const std::string path = first / "tool";
  TestPipe err = test_pipe();
  const int err_fd = err.write.release();

  SpawnResult r = spawn(c.flags, (c.flags & PEX_LOOKUP_PATH) != 0 ? "tool" : path.c_str(),
                        Args{"tool"}, 0, 1, err_fd);
  EXPECT_EQ(is_open(err_fd), r.pid < 0);
  Fd kept(r.pid < 0 ? err_fd : -1); // a failed start leaves it with the caller
  StartOutcome seen{.failed_call = r.failed_call != nullptr ? r.failed_call : "",
                    .error_number = r.error_number,
                    .exit_code = r.pid > 0 ? exit_code(wait_for(r.pid)) : -1};
  EXPECT_EQ(seen, c.outcome);
  EXPECT_TRUE(no_child_left());
  kept = Fd();
  EXPECT_EQ(read_all(err.read.get()), "");
}

const ToolFileCase tool_file_cases[] = {
    {.name = "Empty", .outcome = {.failed_call = "execv", .error_number = ENOEXEC}},
    {.name = "Truncated",
     .first = truncated_program,
     .outcome = {.failed_call = "execv", .error_number = ENOEXEC}},
    {.name = "Script", .first = script, .outcome = {.exit_code = 7}},
    {.name = "ScriptWithoutInterpreter",
     .first = script_without_interpreter,
     .outcome = {.failed_call = "execv", .error_number = ENOENT}},
    {.name = "NotExecutable",
     .first = not_executable,
     .outcome = {.failed_call = "execv", .error_number = EACCES}},
    {.name = "EmptyAlongPath",
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.failed_call = "execvp", .error_number = ENOEXEC}},
    {.name = "TruncatedAlongPath",
     .first = truncated_program,
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.failed_call = "execvp", .error_number = ENOEXEC}},
    {.name = "ScriptAlongPath",
     .first = script,
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.exit_code = 7}},
    // A file the system refuses to execute ends the search: the script after
    // it is never tried.
    {.name = "EmptyBeforeAScript",
     .second = script,
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.failed_call = "execvp", .error_number = ENOEXEC}},
    // One that may not be run is passed over, and reported only when no later
    // one runs.
    {.name = "NotExecutableBeforeAScript",
     .first = not_executable,
     .second = script,
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.exit_code = 7}},
    {.name = "NotExecutableAlongPath",
     .first = not_executable,
     .flags = PEX_LOOKUP_PATH,
     .outcome = {.failed_call = "execvp", .error_number = EACCES}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToolFileTest, ::testing::ValuesIn(tool_file_cases),
                         vex_test::case_name);

// The search along "PATH" passes over directories without the file and
// takes the environment the child will run with.
TEST_F(BackendTest, LookupUsesTheChildsPath) {
  TempDir dir;
  ASSERT_EQ(symlink(test_child, (dir / "vex-stage").c_str()), 0);
  vex_test::ScopedEnv search("PATH", "/nonexistent");
  std::string child_path = "PATH=/nonexistent::" + dir.path();
  Args env{child_path};
  SpawnResult r =
      spawn(PEX_LOOKUP_PATH, "vex-stage", Args{"vex-stage", "exit", "4"}, 0, 1, 2, -1, env.get());
  ASSERT_GT(r.pid, 0) << (r.failed_call ? r.failed_call : "");
  EXPECT_EQ(exit_code(wait_for(r.pid)), 4);
}

// --- a child that must not outlive its parent ----------------------------

#if defined(__linux__)
class EndWithParentTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

// A middle process starts a child that blocks, tells us its id and is killed
// with SIGKILL. This process, the orphan's new parent, then waits for the
// child: with PEX_END_WITH_PARENT it has been sent SIGTERM; without, it runs
// on until this test ends it.
TEST_P(EndWithParentTest, ChildIsTerminatedWhenItsParentIsKilled) {
  const bool requested = GetParam();
  if (requested && VEX_HAVE_PARENT_DEATH == 0)
    GTEST_SKIP() << "this build asks for no signal when the parent ends";
  ChildResult result = vex_test::run_in_child([&] {
    alarm(60); // a bound, should the child never end: the test then fails
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      _exit(errno == EINVAL ? vex_test::no_subreaper : 3);
    TestPipe report = test_pipe();
    pid_t middle = fork();
    if (middle == 0) {
      SpawnResult r =
          spawn(requested ? PEX_END_WITH_PARENT : 0, test_child, Args{test_child, "wait"}, 0, 1, 2);
      if (write(report.write.get(), &r.pid, sizeof r.pid) != sizeof r.pid)
        _exit(4);
      raise(SIGKILL);
    }
    report.write = Fd();
    pid_t child = -1;
    if (read(report.read.get(), &child, sizeof child) != sizeof child || child <= 0)
      _exit(5);
    int status;
    if (waitpid(middle, &status, 0) != middle || !WIFSIGNALED(status))
      _exit(6);
    if (!requested) {
      // Still running: nothing told it to end.
      if (waitpid(child, &status, WNOHANG) != 0)
        _exit(7);
      kill(child, SIGKILL);
    }
    if (waitpid(child, &status, 0) != child)
      _exit(8);
    std::printf("%d", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  });
  if (result.exited(vex_test::no_subreaper))
    GTEST_SKIP() << vex_test::no_subreaper_reason;
  EXPECT_TRUE(result.exited(0)) << result.status;
  EXPECT_EQ(result.out, std::to_string(requested ? SIGTERM : SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(Flag, EndWithParentTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Set" : "Unset"; });
#endif

TEST_F(BackendTest, TableIsComplete) {
  EXPECT_NE(posix_backend.open_in, nullptr);
  EXPECT_NE(posix_backend.open_out, nullptr);
  EXPECT_NE(posix_backend.spawn_child, nullptr);
  EXPECT_NE(posix_backend.close_fd, nullptr);
  EXPECT_NE(posix_backend.wait_child, nullptr);
  EXPECT_NE(posix_backend.make_pipe, nullptr);
  EXPECT_NE(posix_backend.stream_from_fd, nullptr);
  EXPECT_NE(posix_backend.stream_to_fd, nullptr);
  ASSERT_NE(posix_backend.finish, nullptr);
  posix_backend.finish(&pipeline_);
}

} // namespace
