// SPDX-License-Identifier: MIT
// The pipeline's own error paths: the input is a script of calls on one
// pipeline bound to the recording backend of tests/common, in which any call
// fails when the script says so, with an error number of its choosing.
// Children are entries in a table and descriptors are numbers from 100 up,
// so nothing runs. The only real files are the ones the pipeline makes and,
// empty, the ones the backend is asked to open for writing, so that what
// release removes shows.
//
// Script: one byte of pipeline flags, one choosing the temp base, then
// operations of one byte each followed by their arguments; reading past the
// end gives zeros. Release always comes last. The backend checks every call
// as it comes and what must hold after release (its header lists the rules),
// and stops the run at the first broken one. The target adds what only the
// script knows: each add-stage call reports the failure the backend made,
// with its error number; a name is opened refusing links exactly when the
// pipeline made it; the statuses and times reported are the ones the
// backend gave; no real descriptor is left open; and the files left in the
// scratch directory are exactly the caller's. The leak sanitizer checks
// memory.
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
#include "tests/common/recording_backend.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;
using vex_test::RecordingBackend;
using vex_test::slot;

namespace {

RecordingBackend backend;
std::string root; // the scratch directory, also the working directory of a run
int pipeline_flags = 0;

// Files: every name that open_out made (relative to the scratch directory),
// and every name opened as a stage's intermediate file.
std::set<std::string> created;
std::set<std::string> intermediate;

void stop_at_violation(const std::string &violation) {
  vex_fuzz::broken("recording backend:", violation);
}

std::string relative(const std::string &name) {
  std::string s = name;
  if (s.compare(0, root.size() + 1, root + "/") == 0)
    s.erase(0, root.size() + 1);
  return s;
}

// Where the backend's records stood before an operation.
struct Mark {
  std::size_t opens = backend.opens.size();
  std::size_t spawns = backend.spawns.size();
  std::size_t failures = backend.failures.size();
  int started = backend.started();
};

// The failures the backend made since `m`: the message and error number an
// add-stage call must report for the last failed open, pipe or spawn (none:
// null; an error number of -1 is not known), and the names the failed waits
// gave.
struct Expected {
  const char *message = nullptr;
  int error = -1;
  int wait_failures = 0;
  std::vector<const char *> wait_calls;
};

Expected expected_since(const Mark &m, const char *error_name) {
  Expected e;
  for (std::size_t i = m.failures; i < backend.failures.size(); ++i) {
    const RecordingBackend::Failure &f = backend.failures[i];
    const int error = f.error != 0 ? f.error : -1;
    switch (f.where) {
    case slot::open_in:
      e.message = "open temporary file";
      e.error = error;
      break;
    case slot::open_out:
      e.message = error_name != nullptr && f.name == error_name ? "open error file"
                                                                : "open temporary output file";
      e.error = error;
      break;
    case slot::make_pipe:
      e.message = "pipe";
      e.error = error;
      break;
    case slot::spawn_child:
      // No child runs and nothing was closed; a call without a name gives
      // the empty message.
      e.message = f.call != nullptr ? f.call : "";
      e.error = error;
      break;
    case slot::wait_child:
      ++e.wait_failures;
      e.wait_calls.push_back(f.call);
      break;
    default:
      break;
    }
  }
  return e;
}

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

// The caller's view of one run.
struct Caller {
  pex_pipeline *pipeline = nullptr;
  FILE *input_stream = nullptr;      // of pex_write_input, until a stage takes it
  std::vector<FILE *> pipe_streams;  // of pex_write_input_pipe: the caller's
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
  const Mark m;
  int error_number = -12345;
  const char *message = env != nullptr ? pex_add_stage_env(c.pipeline, flags, "prog", argv_one, env,
                                                           output, error, &error_number)
                                       : pex_add_stage(c.pipeline, flags, "prog", argv_one, output,
                                                       error, &error_number);
  // The call closes the stream of pex_write_input first, whatever follows.
  c.input_stream = nullptr;

  for (std::size_t i = m.opens; i < backend.opens.size(); ++i) {
    const RecordingBackend::Open &o = backend.opens[i];
    if (o.append < 0)
      continue; // open_in
    // Names the pipeline made (from the temp base or in the temporary
    // directory) refuse a symbolic link; the caller's own names do not.
    // Each role has names of its own, so the error file is told by its name.
    const bool error_file = error != nullptr && o.name == error;
    const bool made = !error_file && ((flags & PEX_NAME_IS_SUFFIX) != 0 || output == nullptr);
    check(o.no_follow == (made ? 1 : 0), "open_out no_follow", o.name);
    if (!error_file && (flags & PEX_FINAL) == 0)
      intermediate.insert(relative(o.name));
    if (o.file_made)
      created.insert(relative(o.name));
  }
  for (std::size_t i = m.spawns; i < backend.spawns.size(); ++i)
    check(backend.spawns[i].flags == flags, "spawn_child given other stage flags");

  const int started = backend.started() - m.started;
  if (message == nullptr) {
    check(started == 1, "add-stage reported success without starting a child");
    return;
  }
  check(started == 0, "add-stage reported failure after starting a child", message);
  const Expected e = expected_since(m, error);
  if (e.wait_failures > 0) {
    // A failed wait before the stage: the name one of the waits gave, or
    // none ("") when no wait gave one.
    bool known = message[0] == '\0';
    for (const char *call : e.wait_calls)
      known = known || (call != nullptr && std::strcmp(message, call) == 0);
    check(known, "add-stage message is not one a failed wait gave", message);
  } else if (e.message != nullptr) {
    check(std::strcmp(message, e.message) == 0, "add-stage message",
          std::string(message) + " instead of " + e.message);
    if (e.error != -1)
      check(error_number == e.error, "add-stage error number",
            std::to_string(error_number) + " instead of " + std::to_string(e.error));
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
  } else if (name != nullptr && base != nullptr)
    c.input_files.insert(std::string(base) + name);
}

void get_status(Script &s, Caller &c) {
  const bool times_wanted = s.byte() % 2 != 0;
  const int n = static_cast<int>(s.byte() % 8);
  const int count = backend.started();
  constexpr int sentinel = 0x5a5a5a5a;
  const Mark m;
  auto wait_failed = [&m] { return expected_since(m, nullptr).wait_failures > 0; };
  if (!times_wanted) {
    std::vector<int> statuses(static_cast<std::size_t>(n), sentinel);
    int ok = pex_get_status(c.pipeline, n, statuses.data());
    for (const RecordingBackend::Child &child : backend.children)
      check(child.waits == 1, "pex_get_status left a child unwaited");
    if (wait_failed()) {
      check(ok == 0, "pex_get_status succeeded although a wait failed");
      for (int i = 0; i < n; ++i)
        check(statuses[static_cast<std::size_t>(i)] == sentinel,
              "pex_get_status wrote statuses after a failed wait");
    } else {
      check(ok == 1, "pex_get_status failed with every wait successful");
      for (int i = 0; i < n; ++i) {
        const RecordingBackend::Child *child =
            i < count ? &backend.children[static_cast<std::size_t>(i)] : nullptr;
        int expected = child == nullptr ? 0 : child->wait_failed ? -1 : child->status;
        check(statuses[static_cast<std::size_t>(i)] == expected,
              "a status is not what the backend returned", std::to_string(i));
      }
    }
    return;
  }
  std::vector<pex_stage_times> times(static_cast<std::size_t>(n),
                                     pex_stage_times{sentinel, sentinel, sentinel, sentinel});
  int ok = pex_collect_times(c.pipeline, n, times.data());
  for (const RecordingBackend::Child &child : backend.children)
    check(child.waits == 1, "pex_collect_times left a child unwaited");
  const bool have = !wait_failed() && (pipeline_flags & PEX_TIMING) != 0 && count > 0;
  check(ok == (have ? 1 : 0), "pex_collect_times result");
  for (int i = 0; i < n; ++i) {
    pex_stage_times expected{sentinel, sentinel, sentinel, sentinel};
    if (have) {
      const RecordingBackend::Child *child =
          i < count ? &backend.children[static_cast<std::size_t>(i)] : nullptr;
      expected = child == nullptr || child->wait_failed ? pex_stage_times{} : child->times;
    }
    check(std::memcmp(&times[static_cast<std::size_t>(i)], &expected, sizeof expected) == 0,
          "times are not what the backend returned", std::to_string(i));
  }
}

void arm_fault(Script &s) {
  const auto where = static_cast<slot>(s.byte() % vex_test::slot_count);
  const int nth = 1 + static_cast<int>(s.byte() % 4);
  const int error = s.pick(errors);
  const char *call = s.pick(calls);
  backend.fail(where, {.error = error, .call = call, .nth = nth});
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
  const bool retain = (pipeline_flags & PEX_RETAIN_TEMPS) != 0;
  std::set<std::string> expected = c.input_files;
  for (const std::string &name : created)
    if (retain || intermediate.count(name) == 0)
      expected.insert(name);
  std::set<std::string> left;
  for (const std::string &name : files_left()) {
    left.insert(name);
    if (expected.count(name) != 0)
      continue;
    if (intermediate.count(name) != 0)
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
  backend.make_files = true;
  backend.on_violation = stop_at_violation;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vex_fuzz::WorkingDir in_root(root);
  const int free_fd_at_start = lowest_free_fd();
  Script s(data, size);
  backend.reset();
  created.clear();
  intermediate.clear();
  Caller c;
  pipeline_flags = static_cast<int>(s.byte() % 8);
  const char *temp_base = s.pick(temp_bases);
  c.pipeline = backend.create(pipeline_flags, temp_base, "fuzz");

  for (int ops = 0; ops < 48 && !s.done(); ++ops) {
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

  // Only the caller's pipe streams may still hold a descriptor; once they
  // are closed, none may.
  backend.release(c.pipeline, static_cast<int>(c.pipe_streams.size()));
  for (FILE *in : c.pipe_streams)
    std::fclose(in);
  backend.check_closed();
  // The stream of pex_write_input that no stage took is the caller's to close.
  if (c.input_stream != nullptr)
    std::fclose(c.input_stream);
  check(lowest_free_fd() == free_fd_at_start, "a real descriptor left open");
  check_files(c);
  return 0;
}
