// SPDX-License-Identifier: MIT
// The POSIX side of test_util.h: folders from mkdtemp, file modes, setenv,
// children made with fork, and descriptors listed from /proc/self/fd.

#include "tests/common/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

// Weak: the address is null unless the leak sanitizer's runtime is linked in, so the child tests
// it before calling.
extern "C" void __lsan_disable() __attribute__((weak));

namespace vex_test {

TempDir::TempDir() : owner_(getpid()) {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern goes
  // into a writable buffer ending in a null.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vex-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // path_ stays empty, which the destructor takes as nothing to remove.
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty() || getpid() != owner_)
    return;
  std::error_code ec;
  // Make everything writable again first, so that tests may leave read-only
  // folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A symlink to a folder is not followed, so nothing outside the temporary folder has its mode
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content, int mode) {
  // Created at 0600, then given `mode` by chmod, which the umask does not touch: 0755 stays 0755
  // under a umask of 022.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  // Copied into old_ before setenv, which may change what getenv's pointer shows.
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  if (had_)
    old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool ChildResult::exited(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::signalled(int sig) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

namespace {

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
  char buf[4096];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    fd_set set;
    FD_ZERO(&set);
    if (out_open)
      FD_SET(out_fd, &set);
    if (err_open)
      FD_SET(err_fd, &set);
    // No timeout: blocks until a pipe is readable or at end of file. EINTR retries; any other
    // error stops draining with what was read so far.
    if (select(std::max(out_fd, err_fd) + 1, &set, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (auto [fd, open, sink] : {std::tuple<int, bool *, std::string *>{out_fd, &out_open, &out},
                                  {err_fd, &err_open, &err}}) {
      if (*open && FD_ISSET(fd, &set)) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A result of 0 is end of file, once every writer has closed. That pipe leaves the set,
        // and the loop ends once both have.
        if (n <= 0)
          *open = false;
        else
          sink->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

ChildResult run_forked(const std::function<void()> &child_body, const std::string &input) {
  ChildResult result;
  int out[2], err[2], in[2];
  // O_CLOEXEC keeps the pipe ends out of an exec'd program; the copies dup2 makes on 0, 1 and 2
  // lose that flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // Output still buffered would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      close(fd);
    // The child often ends the process on purpose in the middle of things;
    // what it holds then is no leak.
    if (__lsan_disable)
      __lsan_disable();
    child_body();
    std::fflush(nullptr);
    // _exit skips the atexit handlers and static destructors of the parent's copy.
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    ssize_t n = write(in[1], input.data(), input.size());
    (void)n;
  }
  // Closing the write end gives the child end of file on its standard input.
  close(in[1]);
  // Drained before the wait: a child blocked on a full pipe would never exit.
  drain(out[0], err[0], result.out, result.err);
  close(out[0]);
  close(err[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

} // namespace

ChildResult run_in_child(const std::function<void()> &body) { return run_forked(body, ""); }

ChildResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> *env,
                        const std::string &input) {
  return run_program_file(argv.at(0), argv, env, input);
}

ChildResult run_program_file(const std::string &file, const std::vector<std::string> &argv,
                             const std::vector<std::string> *env, const std::string &input) {
  Args args(argv);
  std::optional<Args> envp;
  if (env)
    envp.emplace(*env);
  // The lambda holds args and envp by reference; the forked child has its own copy of this frame.
  return run_forked(
      [&] {
        if (envp)
          execve(file.c_str(), args.get(), envp->get());
        else
          execv(file.c_str(), args.get());
        // Reached only when exec fails; 127 is the code shells give for a command they cannot run.
        std::fprintf(stderr, "exec %s: %s\n", file.c_str(), std::strerror(errno));
        _exit(127);
      },
      input);
}

std::set<int> open_fds() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return fds;
  // The listing's own descriptor is open only during the walk, so it is left out.
  int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    int fd = std::atoi(e->d_name);
    if (fd != own)
      fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (int fd : open_fds())
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      fds.insert(fd);
  return fds;
}

// W_EXITCODE is not everywhere.
int exit_status(int code) { return code << 8; }

bool child_cpu_times_reported() { return true; }

const char *const null_device = "/dev/null";
const char *const temp_dir_variable = "TMPDIR";
const char *const temp_dir_separator = "/";

void HygieneTest::SetUp() { fds_before_ = open_fds(); }

void HygieneTest::TearDown() {
  EXPECT_EQ(open_fds(), fds_before_) << "a descriptor was leaked or closed by the test";
  int status;
  // With WNOHANG, 0 means a child still runs and a pid means a finished child was just reaped;
  // only -1 with ECHILD means none is left.
  pid_t pid = waitpid(-1, &status, WNOHANG);
  EXPECT_TRUE(pid == -1 && errno == ECHILD) << "a child was left unreaped (pid " << pid << ")";
}

} // namespace vex_test
