// SPDX-License-Identifier: MIT
#include "tests/common/recording_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "tests/common/recording_stream.h"

namespace vex_test {

namespace {

// The file made for an open_out is closed at once; meanwhile no child of
// another thread may inherit it (Windows: the C runtime's equivalent flag).
#if defined(_WIN32)
constexpr int cloexec = O_NOINHERIT;
#else
// O_CLOEXEC closes the descriptor on exec, so a child started on another thread between this open
// and its close does not keep the file open.
constexpr int cloexec = O_CLOEXEC;
#endif

} // namespace

// The nine operations, with access to the backend's descriptor states.
struct RecordingOps {
  // Every operation gets back its RecordingBackend through backend_data, which create() points at
  // the backend; a pipeline made without create() has nothing valid there.
  static RecordingBackend &self(pex_pipeline *pipeline) {
    return *static_cast<RecordingBackend *>(pipeline->backend_data);
  }

  // Any value outside 0 and 1, such as 2 or -1, is recorded as a violation, but the call still
  // goes on with it.
  static void check_switch(RecordingBackend &b, int value, const char *what) {
    if (value != 0 && value != 1)
      b.violation("a switch other than 0 or 1", what);
  }

  // A descriptor handed to a child must be open, unless it is the child's
  // own standard descriptor passed as itself.
  static void check_given(RecordingBackend &b, int fd, int standard, const char *what) {
    // A negative descriptor has already been reported by spawn_child, and for extra_fd a -1 means
    // none is given. `standard` is -1 for extra_fd, so there no number is exempt as the child's
    // own.
    if (fd < 0 || fd == standard)
      return;
    // fd_state reports a descriptor never handed out by itself and gives null, so only a known
    // descriptor's state is checked here.
    RecordingBackend::FdState *state = b.fd_state(fd, what);
    if (state != nullptr && *state != RecordingBackend::FdState::open)
      b.violation("spawn_child given a descriptor that is not open",
                  std::string(what) + " " + std::to_string(fd));
  }

  static int open_in(pex_pipeline *pipeline, const char *name, int binary) {
    RecordingBackend &b = self(pipeline);
    if (name == nullptr) {
      b.violation("open_in without a name");
      name = "";
    }
    check_switch(b, binary, "open_in binary");
    // waits != 1 catches both a child not yet waited for and one waited for more than once; a
    // child whose wait failed still counts as waited for.
    for (const RecordingBackend::Child &child : b.children)
      if (child.waits != 1)
        b.violation("a stage reads its predecessor's file before every child was waited for");
    Fault fault;
    // The name is passed so that a fault limited to one file name fires only for that file; the
    // failed open is still recorded, with fd -1.
    if (b.fails(slot::open_in, &fault, name)) {
      b.opens.push_back({name, binary, -1, -1, -1, false});
      errno = fault.error;
      return -1;
    }
    int fd = b.new_fd();
    b.opens.push_back({name, binary, -1, -1, fd, false});
    b.events.push_back("open " + std::to_string(fd));
    return fd;
  }

  static int open_out(pex_pipeline *pipeline, const char *name, int binary, int append,
                      int no_follow) {
    RecordingBackend &b = self(pipeline);
    if (name == nullptr) {
      b.violation("open_out without a name");
      name = "";
    }
    check_switch(b, binary, "open_out binary");
    check_switch(b, append, "open_out append");
    check_switch(b, no_follow, "open_out no_follow");
    Fault fault;
    if (b.fails(slot::open_out, &fault, name)) {
      b.opens.push_back({name, binary, append, no_follow, -1, false});
      errno = fault.error;
      return -1;
    }
    bool made = false;
    if (b.make_files) {
      // The real file is only created, without truncation, and closed at once; the descriptor
      // handed back stays a number from new_fd, never this one.
      int real = open(name, O_WRONLY | O_CREAT | cloexec, 0600);
      if (real >= 0) {
        close(real);
        made = true;
      }
    }
    int fd = b.new_fd();
    b.opens.push_back({name, binary, append, no_follow, fd, made});
    b.events.push_back("open " + std::to_string(fd));
    return fd;
  }

  static int spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                         char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd,
                         int extra_fd, const char **failed_call, int *error_number) {
    RecordingBackend &b = self(pipeline);
    if (executable == nullptr || argv == nullptr)
      b.violation("spawn_child without a program");
    if (in_fd < 0 || out_fd < 0 || err_fd < 0)
      b.violation("spawn_child given a negative descriptor");
    check_given(b, in_fd, 0, "in_fd");
    check_given(b, out_fd, 1, "out_fd");
    check_given(b, err_fd, 2, "err_fd");
    check_given(b, extra_fd, -1, "extra_fd");
    if (extra_fd >= 0 && (extra_fd == in_fd || extra_fd == out_fd || extra_fd == err_fd))
      b.violation("extra_fd is also a standard descriptor of the child");
    // The spawn is recorded before the fault check, so a start that fails also shows, with pid -1;
    // the pid is filled in only on success.
    b.spawns.push_back({stage_flags, executable != nullptr ? executable : "", env, in_fd, out_fd,
                        err_fd, extra_fd, -1});

    // A failed start leaves no child and closes none of the three: they stay
    // with the caller.
    Fault fault;
    // A null call or a zero error in the fault leaves the caller's failed_call or error_number as
    // they were.
    if (b.fails(slot::spawn_child, &fault)) {
      if (fault.call != nullptr)
        *failed_call = fault.call;
      if (fault.error != 0)
        *error_number = fault.error;
      return -1;
    }
    // The parent's copies, in the order in which the POSIX backend closes
    // them.
    if (in_fd != 0)
      b.take(in_fd, RecordingBackend::FdState::closed, "spawn_child in_fd");
    if (out_fd != 1)
      b.take(out_fd, RecordingBackend::FdState::closed, "spawn_child out_fd");
    if (err_fd != 2)
      b.take(err_fd, RecordingBackend::FdState::closed, "spawn_child err_fd");
    const std::size_t i = b.children.size();
    // Child ids and statuses follow the order of starts: with no statuses set, the third child (n
    // = 3) gets 3 << 8 | 9 = 777, and the first gets 1 << 8 = 256.
    auto n = static_cast<std::int64_t>(i) + 1;
    int status = i < b.statuses.size() ? b.statuses[i]
                                       : static_cast<int>((n & 0x7f) << 8 | (n % 3 == 0 ? 9 : 0));
    b.children.push_back({status, pex_stage_times{n, 10 * n, 100 * n, 1000 * n}});
    int pid = RecordingBackend::first_pid + static_cast<int>(i);
    b.spawns.back().pid = pid;
    b.events.push_back("spawn " + std::to_string(pid));
    return pid;
  }

  static int close_fd(pex_pipeline *pipeline, int fd) {
    RecordingBackend &b = self(pipeline);
    // The close is recorded and the descriptor marked closed before any fault is checked, so an
    // armed failure still uses the descriptor up.
    b.closed.push_back(fd);
    b.events.push_back("close " + std::to_string(fd));
    b.take(fd, RecordingBackend::FdState::closed, "close_fd");
    Fault fault;
    if (b.fails(slot::close_fd, &fault)) {
      // As on the host, the descriptor is gone even when close reports
      // failure.
      errno = fault.error;
      return -1;
    }
    return 0;
  }

  static int wait_child(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                        int terminate_first, const char **failed_call, int *error_number) {
    RecordingBackend &b = self(pipeline);
    b.waits.push_back({pid, times != nullptr, terminate_first});
    b.events.push_back("wait " + std::to_string(pid));
    const auto i = static_cast<std::size_t>(pid - RecordingBackend::first_pid);
    // A pid below first_pid or past the last child started is refused with "wait" and ECHILD, the
    // way a host wait for an unknown child reports it.
    if (pid < RecordingBackend::first_pid || i >= b.children.size()) {
      b.violation("wait_child for no child", std::to_string(pid));
      *failed_call = "wait";
      *error_number = ECHILD;
      return -1;
    }
    RecordingBackend::Child &child = b.children[i];
    // The count is raised before the fault check, so a wait that is made to fail still counts as
    // the child's one wait.
    if (++child.waits != 1)
      b.violation("a child waited for twice", std::to_string(pid));
    if (terminate_first != (b.in_release_ ? 1 : 0))
      b.violation("terminate_first other than 1 in release and 0 elsewhere");
    // Times are expected only when the pipeline was created with PEX_TIMING and pex_release is not
    // running; in every other case a times pointer is a violation.
    const bool timing = (b.pipeline_flags_ & PEX_TIMING) != 0 && !b.in_release_;
    if ((times != nullptr) != timing)
      b.violation("times asked for other than under PEX_TIMING before release");
    Fault fault;
    if (b.fails(slot::wait_child, &fault, nullptr, pid)) {
      child.wait_failed = true;
      if (fault.call != nullptr)
        *failed_call = fault.call;
      if (fault.error != 0)
        *error_number = fault.error;
      return -1;
    }
    *status = child.status;
    if (times != nullptr)
      *times = child.times;
    return 0;
  }

  static int make_pipe(pex_pipeline *pipeline, int fds[2], int binary) {
    RecordingBackend &b = self(pipeline);
    check_switch(b, binary, "make_pipe binary");
    b.pipe_binary.push_back(binary);
    Fault fault;
    // A failed pipe hands out no descriptors; on success the read end comes first, so a fresh
    // backend gives 100 and 101.
    if (b.fails(slot::make_pipe, &fault)) {
      errno = fault.error;
      return -1;
    }
    fds[0] = b.new_fd();
    fds[1] = b.new_fd();
    return 0;
  }

  // The fault is checked before the descriptor is taken, so a stream that fails to be made leaves
  // its descriptor open and with the caller.
  static FILE *make_stream(RecordingBackend &b, int fd, const char *mode, slot where) {
    RecordingBackend::FdState *state = b.fd_state(fd, "stream");
    if (state != nullptr && *state != RecordingBackend::FdState::open)
      b.violation("a stream made on a descriptor that is not open", std::to_string(fd));
    Fault fault;
    if (b.fails(where, &fault)) {
      errno = fault.error;
      return nullptr;
    }
    FILE *stream = recording_stream_open(b, fd, mode);
    b.take(fd, RecordingBackend::FdState::in_stream, "stream");
    ++b.streams_open;
    return stream;
  }

  // The binary switch of stream_from_fd is not checked: pex_stream_output
  // passes on the caller's value as it is.
  static FILE *stream_from_fd(pex_pipeline *pipeline, int fd, int binary) {
    return make_stream(self(pipeline), fd, binary != 0 ? "rb" : "r", slot::stream_from_fd);
  }

  static FILE *stream_to_fd(pex_pipeline *pipeline, int fd, int binary) {
    RecordingBackend &b = self(pipeline);
    check_switch(b, binary, "stream_to_fd binary");
    return make_stream(b, fd, binary != 0 ? "wb" : "w", slot::stream_to_fd);
  }

  static void finish(pex_pipeline *pipeline) {
    RecordingBackend &b = self(pipeline);
    if (!b.in_release_)
      b.violation("finish outside release");
    ++b.finish_calls;
    b.events.push_back("finish");
  }
};

// The designated initializers must follow the field order of pex_backend, which C++ requires;
// constinit makes the table constant-initialized.
constinit const pex_backend RecordingBackend::table = {
    .open_in = RecordingOps::open_in,
    .open_out = RecordingOps::open_out,
    .spawn_child = RecordingOps::spawn_child,
    .close_fd = RecordingOps::close_fd,
    .wait_child = RecordingOps::wait_child,
    .make_pipe = RecordingOps::make_pipe,
    .stream_from_fd = RecordingOps::stream_from_fd,
    .stream_to_fd = RecordingOps::stream_to_fd,
    .finish = RecordingOps::finish,
};

// Called when one of this backend's streams closes: moves the descriptor from in_stream to closed
// and lowers the count of streams still open.
void recording_stream_closed(RecordingBackend &b, int fd) {
  RecordingBackend::FdState *state = b.fd_state(fd, "stream close");
  if (state != nullptr && *state != RecordingBackend::FdState::in_stream)
    b.violation("a stream closed twice", std::to_string(fd));
  else if (state != nullptr)
    *state = RecordingBackend::FdState::closed;
  --b.streams_open;
}

// The flags are kept for the timing check in wait_child. backend_data is set only after pex_create
// returns, so the operations can reach this backend only from then on.
pex_pipeline *RecordingBackend::create(int pipeline_flags, const char *temp_base,
                                       const char *program_name) {
  pipeline_flags_ = pipeline_flags;
  pex_pipeline *pipeline = pex_create(pipeline_flags, program_name, temp_base, &table);
  pipeline->backend_data = this;
  return pipeline;
}

// in_release_ is true only while pex_release runs; wait_child and finish rely on it to know
// whether release is in progress.
void RecordingBackend::release(pex_pipeline *pipeline, int caller_streams) {
  in_release_ = true;
  pex_release(pipeline);
  in_release_ = false;
  // The else branch is reached only when finish was called, so events holds at least one entry
  // there.
  if (finish_calls != 1)
    violation("finish not called exactly once", std::to_string(finish_calls));
  else if (events.back() != "finish")
    violation("a call after finish", events.back());
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i].waits == 0)
      violation("a child never waited for", std::to_string(first_pid + static_cast<int>(i)));
  for (int fd : open_descriptors())
    violation("a descriptor left open", std::to_string(fd));
  if (streams_open != caller_streams)
    violation("a stream left open that is not the caller's",
              std::to_string(streams_open) + " open, " + std::to_string(caller_streams) +
                  " the caller's");
}

// Reports descriptors still held by a stream as well as open ones, so it passes only once the
// caller has closed its own streams.
void RecordingBackend::check_closed() {
  for (std::size_t i = 0; i < fds_.size(); ++i)
    if (fds_[i] != FdState::closed)
      violation("a descriptor never closed", std::to_string(first_fd + static_cast<int>(i)));
}

// clear() keeps each vector's storage; statuses, make_files and on_violation stay as they were.
void RecordingBackend::reset() {
  for (std::optional<Fault> &fault : faults_)
    fault.reset();
  fds_.clear();
  pipeline_flags_ = 0;
  in_release_ = false;
  opens.clear();
  spawns.clear();
  children.clear();
  waits.clear();
  closed.clear();
  pipe_binary.clear();
  failures.clear();
  events.clear();
  finish_calls = 0;
  streams_open = 0;
  violations.clear();
}

void RecordingBackend::fail(slot where, Fault fault) {
  // One fault per slot: arming a slot again discards the fault there, counted or not.
  faults_[static_cast<int>(where)] = std::move(fault);
}

std::vector<int> RecordingBackend::open_descriptors() const {
  std::vector<int> fds;
  for (std::size_t i = 0; i < fds_.size(); ++i)
    if (fds_[i] == FdState::open)
      fds.push_back(first_fd + static_cast<int>(i));
  return fds;
}

std::string RecordingBackend::problems() const {
  std::string all;
  for (const std::string &v : violations)
    all += v + "\n";
  return all;
}

void RecordingBackend::violation(const std::string &rule, const std::string &detail) {
  std::string text = detail.empty() ? rule : rule + ": " + detail;
  violations.push_back(text);
  if (on_violation != nullptr)
    on_violation(text);
}

// Descriptors are never reused: the state of descriptor first_fd + i is at fds_[i], so the first
// one handed out is 100.
int RecordingBackend::new_fd() {
  fds_.push_back(FdState::open);
  return first_fd + static_cast<int>(fds_.size()) - 1;
}

RecordingBackend::FdState *RecordingBackend::fd_state(int fd, const char *who) {
  // The index is used only after fd >= first_fd is checked; fd 99, or one past the last handed
  // out, is a violation.
  const auto i = static_cast<std::size_t>(fd - first_fd);
  if (fd < first_fd || i >= fds_.size()) {
    violation("a descriptor the backend never handed out",
              std::string(who) + " " + std::to_string(fd));
    return nullptr;
  }
  return &fds_[i];
}

void RecordingBackend::take(int fd, FdState to, const char *who) {
  FdState *state = fd_state(fd, who);
  if (state == nullptr)
    return;
  // The new state is set even after the violation, so a descriptor closed twice simply stays
  // closed.
  if (*state != FdState::open)
    violation("a descriptor closed or taken twice", std::string(who) + " " + std::to_string(fd));
  *state = to;
}

bool RecordingBackend::fails(slot where, Fault *fault, const char *name, int pid) {
  std::optional<Fault> &armed = faults_[static_cast<int>(where)];
  // A fault limited to a name passes over calls that give no name; one limited to a pid passes
  // over waits for other children.
  if (!armed || (armed->name && (name == nullptr || *armed->name != name)) ||
      (armed->pid != 0 && armed->pid != pid))
    return false;
  // Counting down: with nth = 2 the first matching call lowers it to 1 and succeeds, and the
  // second lowers it to 0, fails and spends the fault. With nth = 0 the fault stays armed and
  // every matching call fails.
  const bool counted = armed->nth > 0;
  if (counted && --armed->nth > 0)
    return false;
  *fault = *armed;
  if (counted)
    armed.reset();
  failures.push_back({where, fault->error, fault->call, name != nullptr ? name : ""});
  return true;
}

} // namespace vex_test
