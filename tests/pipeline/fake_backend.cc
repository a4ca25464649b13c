/*
 * Stands in for the pipeline's process backend by recording each call in the FakeBackend that owns
 * the pipeline, instead of opening files or starting processes. Each function reaches that object
 * through backend_data, which create sets, so a pipeline must come from create before any of these
 * run. Fake descriptors come from new_fd and sit in `open` until a close, a spawn or a stream
 * takes them, and `drop` turns a second release of one into a recorded violation.
 */
#include "tests/pipeline/fake_backend.h"

#include <cerrno>
#include <cstdio>

#include "tests/common/test_util.h"

namespace vex_test {

namespace {

// Only valid for pipelines made by FakeBackend::create; any other backend_data would be cast
// blindly.
FakeBackend &self(pex_pipeline *pipeline) {
  return *static_cast<FakeBackend *>(pipeline->backend_data);
}

// Marks `fd` closed, recording a violation when it was not open.
void drop(FakeBackend &fake, int fd, const char *who) {
  // erase returns how many were removed, so 0 means the descriptor was already closed or never
  // opened, which is how a double close shows up.
  if (fake.open.erase(fd) == 0)
    fake.violations.push_back(std::string(who) + " closed descriptor " + std::to_string(fd) +
                              ", which was not open");
}

// Records a violation when a descriptor handed to a child is not open.
void check_given(FakeBackend &fake, int fd, int standard) {
  // A negative fd means none is given, and an fd equal to the child's standard number is passed
  // through rather than a fake one. extra_fd uses -1 so every non-negative value is checked.
  if (fd >= 0 && fd != standard && fake.open.count(fd) == 0)
    fake.violations.push_back("spawn was given descriptor " + std::to_string(fd) +
                              ", which is not open");
}

int fake_open_in(pex_pipeline *pipeline, const char *name, int binary) {
  FakeBackend &fake = self(pipeline);
  // This fails every open_in, whatever the name, and still records the attempt with fd -1.
  if (fake.open_in_errno != 0) {
    fake.opens.push_back({name, binary, -1, -1, -1});
    errno = fake.open_in_errno;
    return -1;
  }
  int fd = fake.new_fd();
  fake.opens.push_back({name, binary, -1, -1, fd});
  fake.events.push_back("open " + std::to_string(fd));
  return fd;
}

int fake_open_out(pex_pipeline *pipeline, const char *name, int binary, int append, int no_follow) {
  FakeBackend &fake = self(pipeline);
  // Only opens of exactly the named file fail; all other names still get a fresh descriptor.
  if (fake.open_out_errno != 0 && fake.open_out_fail_name == name) {
    fake.opens.push_back({name, binary, append, no_follow, -1});
    errno = fake.open_out_errno;
    return -1;
  }
  int fd = fake.new_fd();
  fake.opens.push_back({name, binary, append, no_follow, fd});
  fake.events.push_back("open " + std::to_string(fd));
  return fd;
}

int fake_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable, char *const *,
                     char *const *env, int in_fd, int out_fd, int err_fd, int extra_fd,
                     const char **failed_call, int *error_number) {
  FakeBackend &fake = self(pipeline);
  fake.spawns.push_back({stage_flags, executable, env, in_fd, out_fd, err_fd, extra_fd});
  check_given(fake, in_fd, 0);
  check_given(fake, out_fd, 1);
  check_given(fake, err_fd, 2);
  check_given(fake, extra_fd, -1);
  if (extra_fd >= 0 && (extra_fd == in_fd || extra_fd == out_fd || extra_fd == err_fd))
    fake.violations.push_back("extra_fd is also a standard descriptor of the child");

  // The parent's copies, in the order in which the backend closes them.
  int copies[3];
  // Only descriptors that differ from the child's own numbers are parent copies that a successful
  // spawn consumes.
  int count = 0;
  if (in_fd != 0)
    copies[count++] = in_fd;
  if (out_fd != 1)
    copies[count++] = out_fd;
  if (err_fd != 2)
    copies[count++] = err_fd;

  // A failed start closes none of the three: they stay with the caller.
  if (fake.spawn_fail_call != nullptr || fake.spawn_fail_unnamed) {
    *failed_call = fake.spawn_fail_call;
    *error_number = fake.spawn_errno;
    // Returning before the drops leaves the copies in `open`, so the caller must close them
    // itself.
    return -1;
  }
  for (int i = 0; i < count; ++i)
    drop(fake, copies[i], "spawn_child");
  // Failed spawns are also pushed, so they use up a number: the first recorded spawn gets 5000 and
  // the third gets 5002.
  int pid = FakeBackend::first_pid + static_cast<int>(fake.spawns.size()) - 1;
  fake.events.push_back("spawn " + std::to_string(pid));
  return pid;
}

int fake_close_fd(pex_pipeline *pipeline, int fd) {
  FakeBackend &fake = self(pipeline);
  fake.closed.push_back(fd);
  fake.events.push_back("close " + std::to_string(fd));
  drop(fake, fd, "close_fd");
  return 0;
}

int fake_wait_child(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                    int terminate_first, const char **failed_call, int *error_number) {
  FakeBackend &fake = self(pipeline);
  fake.waits.push_back({pid, times != nullptr, terminate_first});
  fake.events.push_back("wait " + std::to_string(pid));
  if (fake.wait_fail_pids.count(pid) != 0) {
    *failed_call = fake.wait_fail_unnamed ? nullptr : "wait";
    *error_number = fake.wait_errno;
    return -1;
  }
  // Pid 5002 gives index 2, which reads child_status[2] or 0 past its end. A pid below first_pid
  // wraps to a huge index and also reads 0.
  std::size_t index = static_cast<std::size_t>(pid - FakeBackend::first_pid);
  *status = index < fake.child_status.size() ? fake.child_status[index] : 0;
  if (times != nullptr) {
    // Index 2 gives n = 3 and times {3, 30, 300, 3000}, which differ per child so a test can tell
    // whose times landed where.
    auto n = static_cast<std::int64_t>(index) + 1;
    *times = pex_stage_times{n, 10 * n, 100 * n, 1000 * n};
  }
  return 0;
}

int fake_make_pipe(pex_pipeline *pipeline, int fds[2], int binary) {
  FakeBackend &fake = self(pipeline);
  fake.pipe_binary.push_back(binary);
  // The count includes the failing call, so make_pipe_fail_nth = 2 fails the second call. A value
  // of 0 never matches.
  if (static_cast<int>(fake.pipe_binary.size()) == fake.make_pipe_fail_nth) {
    errno = fake.make_pipe_errno;
    return -1;
  }
  // Both ends enter `open`, so the pipeline must close or hand over each one.
  fds[0] = fake.new_fd();
  fds[1] = fake.new_fd();
  return 0;
}

FILE *fake_stream_from_fd(pex_pipeline *pipeline, int fd, int) {
  FakeBackend &fake = self(pipeline);
  if (fake.stream_from_fd_fails) {
    errno = EMFILE;
    return nullptr;
  }
  // The descriptor now belongs to the stream, yet the stream returned is on the null device and
  // never touches it.
  drop(fake, fd, "stream_from_fd");
  return std::fopen(null_device, "r");
}

FILE *fake_stream_to_fd(pex_pipeline *pipeline, int fd, int) {
  FakeBackend &fake = self(pipeline);
  if (fake.stream_to_fd_fails) {
    errno = EBADF;
    return nullptr;
  }
  drop(fake, fd, "stream_to_fd");
  return std::fopen(null_device, "w");
}

void fake_finish(pex_pipeline *pipeline) {
  ++self(pipeline).finish_calls;
  self(pipeline).events.push_back("finish");
}

} // namespace

constinit const pex_backend FakeBackend::table = {
    .open_in = fake_open_in,
    .open_out = fake_open_out,
    .spawn_child = fake_spawn_child,
    .close_fd = fake_close_fd,
    .wait_child = fake_wait_child,
    .make_pipe = fake_make_pipe,
    .stream_from_fd = fake_stream_from_fd,
    .stream_to_fd = fake_stream_to_fd,
    .finish = fake_finish,
};

pex_pipeline *FakeBackend::create(int pipeline_flags, const char *temp_base) {
  pex_pipeline *pipeline = pex_create(pipeline_flags, "fake", temp_base, &table);
  // Set after pex_create returns, so nothing inside pex_create may reach the fake.
  pipeline->backend_data = this;
  return pipeline;
}

std::string FakeBackend::problems() const {
  // Each violation ends in a newline, and the result is empty when there are none.
  std::string all;
  for (const std::string &v : violations)
    all += v + "\n";
  return all;
}

} // namespace vex_test
