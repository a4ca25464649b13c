// The pipeline's own error paths: the input is a script of calls on one
// pipeline bound to a recording backend in which any call fails when the
// script says so, with an error number of its choosing. Children are entries
// in a table and descriptors are numbers from 100 up, so nothing runs. The
// only real files are the ones the pipeline makes and, empty, the ones the
// backend is asked to open for writing, so that what release removes shows.
//
// Script: one byte of pipeline flags, one choosing the temp base, then
// operations of one byte each followed by their arguments; reading past the
// end gives zeros. Release always comes last. The backend checks every call
// as it comes (descriptors it is given are open, each child is waited for
// once, SIGTERM only from release, times only under PEX_TIMING), and after
// release the target checks that every descriptor was closed exactly once,
// that only the caller's streams are open, that the files left in the scratch
// directory are exactly the caller's, and that the statuses and times
// reported are the ones the backend gave. The leak sanitizer checks memory.
//
// The paths that end the process (no memory, no temporary file) stay out of
// reach: the temporary directory is a scratch directory of the target's own.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pex.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

namespace {

// The backend slots whose calls can be made to fail.
enum Slot { OPEN_IN, OPEN_OUT, SPAWN, CLOSE, WAIT, MAKE_PIPE, STREAM_FROM, STREAM_TO, SLOTS };

// The nth next call of a slot fails (0: none armed).
struct Fault {
  int countdown = 0;
  int error = 0;
  const char *call = nullptr; // for spawn_child and wait_child; may be null
};

struct Child {
  int waits = 0;
  bool wait_failed = false;
  int status = 0;
  pex_stage_times times{};
};

enum FdState : unsigned char { OPEN = 1, CLOSED, IN_STREAM };

constexpr int first_fd = 100;
constexpr int first_pid = 4000;

// Everything the backend records during one input.
struct Record {
  std::vector<FdState> fds; // descriptor first_fd + i
  std::vector<Child> children;
  Fault faults[SLOTS];
  int pipeline_flags = 0;
  bool in_release = false;
  int finish_calls = 0;
  int streams_open = 0; // streams made by the backend and not yet closed

  // The add-stage call in progress.
  int stage_flags = 0;
  const char *stage_output = nullptr;
  const char *stage_error = nullptr;

  // Failures reported during the current operation: the message and error
  // number that the last failed open, pipe or spawn calls for, and the names
  // the failed waits gave.
  const char *expected_message = nullptr;
  bool expected_errno_known = false;
  int expected_errno = 0;
  int wait_failures = 0;
  const char *wait_calls[8] = {};

  // Files: every name that open_out created (relative to the scratch
  // directory), and every name opened as a stage's intermediate file.
  std::set<std::string> created;
  std::set<std::string> intermediate;
};

Record rec;
std::string root; // the scratch directory, also the working directory of a run

[[noreturn]] void broken(const char *rule, const std::string &detail = "") {
  vex_fuzz::broken(rule, detail);
}

bool fails(Slot slot, int *error = nullptr, const char **call = nullptr) {
  Fault &f = rec.faults[slot];
  if (f.countdown == 0 || --f.countdown != 0)
    return false;
  if (error != nullptr)
    *error = f.error;
  if (call != nullptr)
    *call = f.call;
  return true;
}

// The failure the current operation must report; an error number of -1 is
// not known (a backend that gave no name left it untouched).
void expect(const char *message, int error) {
  rec.expected_message = message;
  rec.expected_errno_known = error != -1;
  rec.expected_errno = error;
}

int new_fd() {
  rec.fds.push_back(OPEN);
  return first_fd + static_cast<int>(rec.fds.size()) - 1;
}

FdState *fd_entry(int fd, const char *who) {
  std::size_t i = static_cast<std::size_t>(fd - first_fd);
  if (fd < first_fd || i >= rec.fds.size())
    broken("a descriptor the backend never handed out", std::string(who) + " " +
                                                            std::to_string(fd));
  return &rec.fds[i];
}

// Marks `fd` as no longer the pipeline's: closed, or taken by a stream.
void take(int fd, FdState to, const char *who) {
  FdState *s = fd_entry(fd, who);
  if (*s != OPEN)
    broken("descriptor closed or taken twice", std::string(who) + " " + std::to_string(fd));
  *s = to;
}

// A descriptor handed to a child must be open, unless it is the child's own
// standard descriptor passed as itself.
void check_given(int fd, int standard, const char *what) {
  if (fd < 0 || fd == standard)
    return;
  check(*fd_entry(fd, what) == OPEN, "spawn_child given a descriptor that is not open", what);
}

void check_switch(int value, const char *what) {
  check(value == 0 || value == 1, "a binary or append switch other than 0 or 1", what);
}

std::string relative(const char *name) {
  std::string s = name;
  if (s.compare(0, root.size() + 1, root + "/") == 0)
    s.erase(0, root.size() + 1);
  return s;
}

int fake_open_in(pex_pipeline *, const char *name, int binary) {
  check(name != nullptr, "open_in without a name");
  check_switch(binary, "open_in");
  for (const Child &c : rec.children)
    check(c.waits == 1, "a stage reads its predecessor's file before every child was waited for");
  int error;
  if (fails(OPEN_IN, &error)) {
    expect("open temporary file", error);
    errno = error;
    return -1;
  }
  return new_fd();
}

int fake_open_out(pex_pipeline *, const char *name, int binary, int append, int no_follow) {
  check(name != nullptr, "open_out without a name");
  check_switch(binary, "open_out binary");
  check_switch(append, "open_out append");
  const bool error_file = name == rec.stage_error;
  const bool final_stage = (rec.stage_flags & PEX_FINAL) != 0;
  // Names the pipeline made (from the temp base or in the temporary
  // directory) refuse a symbolic link; the caller's own names do not.
  const bool made = !error_file && ((rec.stage_flags & PEX_NAME_IS_SUFFIX) != 0 ||
                                    rec.stage_output == nullptr);
  check(no_follow == (made ? 1 : 0), "open_out no_follow", name);
  const std::string path = relative(name);
  if (!error_file && !final_stage)
    rec.intermediate.insert(path);
  int error;
  if (fails(OPEN_OUT, &error)) {
    expect(error_file ? "open error file" : "open temporary output file", error);
    errno = error;
    return -1;
  }
  int real = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (real >= 0) {
    close(real);
    rec.created.insert(path);
  }
  return new_fd();
}

int fake_spawn_child(pex_pipeline *, int stage_flags, const char *executable, char *const *argv,
                     char *const *, int in_fd, int out_fd, int err_fd, int extra_fd,
                     const char **failed_call, int *error_number) {
  check(stage_flags == rec.stage_flags, "spawn_child given other stage flags");
  check(executable != nullptr && argv != nullptr, "spawn_child without a program");
  check_given(in_fd, 0, "in_fd");
  check_given(out_fd, 1, "out_fd");
  check_given(err_fd, 2, "err_fd");
  check_given(extra_fd, -1, "extra_fd");
  check(extra_fd < 0 || (extra_fd != in_fd && extra_fd != out_fd && extra_fd != err_fd),
        "extra_fd is also a standard descriptor of the child");
  check(in_fd >= 0 && out_fd >= 0 && err_fd >= 0, "spawn_child given a negative descriptor");

  int error;
  const char *call;
  if (fails(SPAWN, &error, &call)) {
    // No child runs and nothing was closed; a null name is left untouched.
    if (call != nullptr)
      expect(call, error);
    else
      expect("", -1);
    if (call != nullptr) {
      *failed_call = call;
      *error_number = error;
    }
    return -1;
  }
  if (in_fd != 0)
    take(in_fd, CLOSED, "spawn_child in_fd");
  if (out_fd != 1)
    take(out_fd, CLOSED, "spawn_child out_fd");
  if (err_fd != 2)
    take(err_fd, CLOSED, "spawn_child err_fd");
  Child child;
  auto n = static_cast<std::int64_t>(rec.children.size()) + 1;
  child.status = static_cast<int>((n & 0x7f) << 8 | (n % 3 == 0 ? 9 : 0));
  child.times = pex_stage_times{n, 10 * n, 100 * n, 1000 * n};
  rec.children.push_back(child);
  return first_pid + static_cast<int>(rec.children.size()) - 1;
}

int fake_close_fd(pex_pipeline *, int fd) {
  take(fd, CLOSED, "close_fd");
  int error;
  if (fails(CLOSE, &error)) {
    // As on the host, the descriptor is gone even when close reports failure.
    errno = error;
    return -1;
  }
  return 0;
}

int fake_wait_child(pex_pipeline *, int pid, int *status, pex_stage_times *times,
                    int terminate_first, const char **failed_call, int *error_number) {
  std::size_t i = static_cast<std::size_t>(pid - first_pid);
  check(pid >= first_pid && i < rec.children.size(), "wait_child for no child",
        std::to_string(pid));
  Child &child = rec.children[i];
  check(++child.waits == 1, "a child waited for twice", std::to_string(pid));
  check(terminate_first == (rec.in_release ? 1 : 0),
        "terminate_first other than 1 in release and 0 elsewhere");
  const bool timing = (rec.pipeline_flags & PEX_TIMING) != 0 && !rec.in_release;
  check((times != nullptr) == timing, "times asked for other than under PEX_TIMING before release");
  int error;
  const char *call;
  if (fails(WAIT, &error, &call)) {
    if (rec.wait_failures < 8)
      rec.wait_calls[rec.wait_failures] = call;
    ++rec.wait_failures;
    child.wait_failed = true;
    if (call != nullptr) {
      *failed_call = call;
      *error_number = error;
    }
    return -1;
  }
  *status = child.status;
  if (times != nullptr)
    *times = child.times;
  return 0;
}

int fake_make_pipe(pex_pipeline *, int fds[2], int binary) {
  check_switch(binary, "make_pipe");
  int error;
  if (fails(MAKE_PIPE, &error)) {
    expect("pipe", error);
    errno = error;
    return -1;
  }
  fds[0] = new_fd();
  fds[1] = new_fd();
  return 0;
}

// The backend's streams own their descriptor: closing the stream closes it.
ssize_t stream_read(void *, char *, std::size_t) { return 0; }
ssize_t stream_write(void *, const char *, std::size_t size) {
  return static_cast<ssize_t>(size);
}
int stream_close(void *cookie) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  FdState *s = fd_entry(fd, "stream close");
  check(*s == IN_STREAM, "a stream closed twice");
  *s = CLOSED;
  --rec.streams_open;
  return 0;
}

FILE *make_stream(int fd, const char *mode, Slot slot) {
  int error;
  check(*fd_entry(fd, "stream") == OPEN, "a stream made on a descriptor that is not open");
  if (fails(slot, &error)) {
    errno = error;
    return nullptr;
  }
  cookie_io_functions_t io = {stream_read, stream_write, nullptr, stream_close};
  FILE *stream = fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), mode, io);
  if (stream == nullptr)
    std::abort();
  take(fd, IN_STREAM, "stream");
  ++rec.streams_open;
  return stream;
}

FILE *fake_stream_from_fd(pex_pipeline *, int fd, int binary) {
  return make_stream(fd, binary != 0 ? "rb" : "r", STREAM_FROM);
}

FILE *fake_stream_to_fd(pex_pipeline *, int fd, int binary) {
  check_switch(binary, "stream_to_fd");
  return make_stream(fd, binary != 0 ? "wb" : "w", STREAM_TO);
}

void fake_finish(pex_pipeline *) {
  check(rec.in_release, "finish outside release");
  ++rec.finish_calls;
}

constinit const pex_backend fuzz_backend = {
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

// Names, relative to the scratch directory. Each role has names of its own,
// so that the files left at the end can be told apart. "no/..." cannot be
// made; "full" is a link to /dev/full, on which a write fails at fclose.
const char *const temp_bases[] = {nullptr, "job", "jobXXXXXX", "no/job", "j"};
const char *const final_names[] = {nullptr, "out", "no/out", ".o"};
const char *const middle_names[] = {nullptr, "mid", "no/mid", ".s", ".i"};
const char *const error_names[] = {nullptr, nullptr, "err", "no/err"};
const char *const input_names[] = {nullptr, "in", "no/in", "full", ".c"};
const int errors[] = {EMFILE, ENOENT, EINTR, EACCES, ENOSPC, EIO, ECHILD};
const char *const calls[] = {"vfork", "dup2", "close", "execv", "execvp", "wait", nullptr};

class Script {
public:
  Script(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <class T, std::size_t N> T pick(T const (&table)[N]) { return table[byte() % N]; }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

char prog[] = "prog";
char *const argv_one[] = {prog, nullptr};
char env_entry[] = "VEX_FUZZ=1";
char *const env_one[] = {env_entry, nullptr};

// Clears the record in place, keeping the storage reserved at start-up.
void reset_record() {
  rec.fds.clear();
  rec.children.clear();
  for (Fault &f : rec.faults)
    f = Fault{};
  rec.in_release = false;
  rec.finish_calls = 0;
  rec.streams_open = 0;
  rec.stage_flags = 0;
  rec.created.clear();
  rec.intermediate.clear();
}

void reset_op() {
  rec.expected_message = nullptr;
  rec.expected_errno_known = false;
  rec.expected_errno = 0;
  rec.wait_failures = 0;
}

// The caller's view of one run.
struct Caller {
  pex_pipeline *pipeline = nullptr;
  FILE *input_stream = nullptr; // of pex_write_input, until a stage takes it
  std::vector<FILE *> pipe_streams; // of pex_write_input_pipe: the caller's
  std::set<std::string> input_files; // fixed-name files of pex_write_input
};

// A suffix for a new file in the temporary directory that names another
// directory makes the file impossible, which ends the process: such a name
// is taken as a plain name instead.
int without_fatal_suffix(const pex_pipeline *pipeline, int flags, const char *name) {
  if (pipeline->temp_base == nullptr && name != nullptr && std::strchr(name, '/') != nullptr)
    flags &= ~PEX_NAME_IS_SUFFIX;
  return flags;
}

void add_stage(Script &s, Caller &c) {
  int flags = static_cast<int>(s.byte());
  flags |= static_cast<int>(s.byte() & 3) << 8;
  const char *output = (flags & PEX_FINAL) != 0 ? s.pick(final_names) : s.pick(middle_names);
  const char *error = s.pick(error_names);
  if ((flags & PEX_FINAL) == 0)
    flags = without_fatal_suffix(c.pipeline, flags, output);
  char *const *env = s.byte() % 2 != 0 ? env_one : nullptr;
  rec.stage_flags = flags;
  rec.stage_output = output;
  rec.stage_error = error;
  std::size_t before = rec.children.size();
  int error_number = -12345;
  const char *message =
      env != nullptr
          ? pex_add_stage_env(c.pipeline, flags, "prog", argv_one, env, output, error,
                              &error_number)
          : pex_add_stage(c.pipeline, flags, "prog", argv_one, output, error, &error_number);
  rec.stage_output = rec.stage_error = nullptr;
  // The call closes the stream of pex_write_input first, whatever follows.
  c.input_stream = nullptr;
  std::size_t started = rec.children.size() - before;
  if (message == nullptr) {
    check(started == 1, "add-stage reported success without starting a child");
    return;
  }
  check(started == 0, "add-stage reported failure after starting a child", message);
  if (rec.wait_failures > 0) {
    // A failed wait before the stage: the name one of the waits gave, or
    // none ("") when no wait gave one.
    bool known = message[0] == '\0';
    for (int i = 0; i < rec.wait_failures && i < 8; ++i)
      known = known ||
              (rec.wait_calls[i] != nullptr && std::strcmp(message, rec.wait_calls[i]) == 0);
    check(known, "add-stage message is not one a failed wait gave", message);
  } else if (rec.expected_message != nullptr) {
    check(std::strcmp(message, rec.expected_message) == 0, "add-stage message",
          std::string(message) + " instead of " + rec.expected_message);
    if (rec.expected_errno_known)
      check(error_number == rec.expected_errno, "add-stage error number",
            std::to_string(error_number) + " instead of " + std::to_string(rec.expected_errno));
  }
}

void write_input(Script &s, Caller &c) {
  int flags = static_cast<int>(s.byte());
  const char *name = s.pick(input_names);
  flags = without_fatal_suffix(c.pipeline, flags, name);
  FILE *stream = pex_write_input(c.pipeline, flags, name);
  if (stream == nullptr)
    return;
  check(c.input_stream == nullptr, "a second input stream");
  c.input_stream = stream;
  const char *base = c.pipeline->temp_base;
  if (name != nullptr && (flags & PEX_NAME_IS_SUFFIX) == 0) {
    if (std::strcmp(name, "full") != 0)
      c.input_files.insert(name);
  }
  else if (name != nullptr && base != nullptr)
    c.input_files.insert(std::string(base) + name);
}

void get_status(Script &s, Caller &c) {
  const bool times_wanted = s.byte() % 2 != 0;
  const int n = static_cast<int>(s.byte() % 8);
  const int count = static_cast<int>(rec.children.size());
  constexpr int sentinel = 0x5a5a5a5a;
  if (!times_wanted) {
    int *statuses = static_cast<int *>(std::malloc(sizeof(int) * static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i)
      statuses[i] = sentinel;
    int ok = pex_get_status(c.pipeline, n, statuses);
    for (const Child &child : rec.children)
      check(child.waits == 1, "pex_get_status left a child unwaited");
    if (rec.wait_failures > 0) {
      check(ok == 0, "pex_get_status succeeded although a wait failed");
      for (int i = 0; i < n; ++i)
        check(statuses[i] == sentinel, "pex_get_status wrote statuses after a failed wait");
    } else {
      check(ok == 1, "pex_get_status failed with every wait successful");
      for (int i = 0; i < n; ++i) {
        const Child *child = i < count ? &rec.children[static_cast<std::size_t>(i)] : nullptr;
        int expected = child == nullptr ? 0 : child->wait_failed ? -1 : child->status;
        check(statuses[i] == expected, "a status is not what the backend returned",
              std::to_string(i));
      }
    }
    std::free(statuses);
    return;
  }
  auto *times = static_cast<pex_stage_times *>(std::malloc(sizeof(pex_stage_times) * static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i)
    times[i] = pex_stage_times{sentinel, sentinel, sentinel, sentinel};
  int ok = pex_collect_times(c.pipeline, n, times);
  for (const Child &child : rec.children)
    check(child.waits == 1, "pex_collect_times left a child unwaited");
  const bool have = rec.wait_failures == 0 && (rec.pipeline_flags & PEX_TIMING) != 0 && count > 0;
  check(ok == (have ? 1 : 0), "pex_collect_times result");
  for (int i = 0; i < n; ++i) {
    pex_stage_times expected{sentinel, sentinel, sentinel, sentinel};
    if (have) {
      const Child *child = i < count ? &rec.children[static_cast<std::size_t>(i)] : nullptr;
      expected = child == nullptr || child->wait_failed ? pex_stage_times{} : child->times;
    }
    check(std::memcmp(&times[i], &expected, sizeof expected) == 0,
          "times are not what the backend returned", std::to_string(i));
  }
  std::free(times);
}

void arm_fault(Script &s) {
  Fault &f = rec.faults[s.byte() % SLOTS];
  f.countdown = 1 + static_cast<int>(s.byte() % 4);
  f.error = s.pick(errors);
  f.call = s.pick(calls);
}

// Every file in the scratch directory and in its temporary directory but the
// fixed entries, as names relative to the scratch directory.
std::vector<std::string> files_left() {
  std::vector<std::string> out;
  for (const char *dir : {".", "tmp"}) {
    DIR *d = opendir(dir);
    if (d == nullptr)
      std::abort();
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || (dir[0] == '.' && (name == "tmp" || name == "full")))
        continue;
      out.push_back(dir[0] == '.' ? name : std::string(dir) + "/" + name);
    }
    closedir(d);
  }
  return out;
}

void check_files(const Caller &c) {
  const bool retain = (rec.pipeline_flags & PEX_RETAIN_TEMPS) != 0;
  std::set<std::string> expected = c.input_files;
  for (const std::string &name : rec.created)
    if (retain || rec.intermediate.count(name) == 0)
      expected.insert(name);
  std::set<std::string> left;
  for (const std::string &name : files_left()) {
    left.insert(name);
    if (expected.count(name) != 0)
      continue;
    if (rec.intermediate.count(name) != 0)
      check(retain, "an intermediate file left after release", name);
    else
      check(retain, "a temporary file the pipeline made left after release", name);
    std::remove(name.c_str());
  }
  for (const std::string &name : expected) {
    check(left.count(name) != 0, "a file of the caller's removed", name);
    std::remove(name.c_str());
  }
  // The link is the caller's too; put it back if a release took it.
  struct stat st;
  check(lstat("full", &st) == 0, "the caller's link removed");
}

int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = vex_fuzz::make_tree("pipeline_fuzz");
  std::string tmp = root + "/tmp";
  if (mkdir(tmp.c_str(), 0700) != 0 || symlink("/dev/full", (root + "/full").c_str()) != 0)
    std::abort();
  // Before the first temporary file fixes the directory for the process.
  setenv("TMPDIR", tmp.c_str(), 1);
  rec.fds.reserve(512);
  rec.children.reserve(128);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vex_fuzz::WorkingDir in_root(root);
  const int free_fd_at_start = lowest_free_fd();
  Script s(data, size);
  reset_record();
  Caller c;
  rec.pipeline_flags = static_cast<int>(s.byte() % 8);
  const char *temp_base = s.pick(temp_bases);
  c.pipeline = pex_create(rec.pipeline_flags, "fuzz", temp_base, &fuzz_backend);

  for (int ops = 0; ops < 48 && !s.done(); ++ops) {
    reset_op();
    switch (s.byte() % 10) {
    case 0:
    case 1:
      add_stage(s, c);
      break;
    case 2:
      write_input(s, c);
      break;
    case 3:
      if (FILE *in = pex_write_input_pipe(c.pipeline, static_cast<int>(s.byte() % 3)))
        c.pipe_streams.push_back(in);
      break;
    case 4:
      // The caller writes what the first stage reads, and may close a pipe
      // stream, which is its own, at any time.
      if (c.input_stream != nullptr)
        std::fputs("input\n", c.input_stream);
      if (!c.pipe_streams.empty())
        std::fputs("input\n", c.pipe_streams.back());
      if (!c.pipe_streams.empty() && s.byte() % 2 != 0) {
        std::fclose(c.pipe_streams.back());
        c.pipe_streams.pop_back();
      }
      break;
    case 5:
      (void)pex_stream_output(c.pipeline, static_cast<int>(s.byte() % 3));
      break;
    case 6:
      (void)pex_stream_errors(c.pipeline, static_cast<int>(s.byte() % 3));
      break;
    case 7:
    case 8:
      get_status(s, c);
      break;
    case 9:
      arm_fault(s);
      break;
    }
  }

  reset_op();
  rec.in_release = true;
  pex_release(c.pipeline);
  rec.in_release = false;

  check(rec.finish_calls == 1, "finish not called exactly once");
  for (std::size_t i = 0; i < rec.children.size(); ++i)
    check(rec.children[i].waits == 1, "a child never waited for", std::to_string(i));
  // Only the caller's pipe streams may still hold a descriptor.
  check(rec.streams_open == static_cast<int>(c.pipe_streams.size()),
        "a stream left open that is not the caller's");
  for (FILE *in : c.pipe_streams)
    std::fclose(in);
  for (std::size_t i = 0; i < rec.fds.size(); ++i)
    check(rec.fds[i] == CLOSED, "a descriptor never closed",
          std::to_string(first_fd + static_cast<int>(i)));
  // The stream of pex_write_input that no stage took is the caller's to close.
  if (c.input_stream != nullptr)
    std::fclose(c.input_stream);
  check(lowest_free_fd() == free_fd_at_start, "a real descriptor left open");
  check_files(c);
  return 0;
}
