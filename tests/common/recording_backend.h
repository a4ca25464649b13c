// SPDX-License-Identifier: MIT
#pragma once
// The recording backend: one table of the nine backend operations that
// starts no process and hands out no real descriptor, serving the pipeline's
// GoogleTest suites and its fuzz target alike. Descriptors are numbers from
// 100 up and children entries in a table with ids from 5000 up; streams are
// real streams that own their descriptor (closing the stream closes it) and
// read nothing and swallow what is written (on Windows they sit on the null
// device, and every fclose of a program linked with this backend passes
// through it: tests/common/recording_stream.h). Every call is recorded, any
// call can be made to fail, and every call is checked against the contract
// of pipeline/pex_backend.h as it comes:
//   - a descriptor is closed, or taken by a stream or a started child, once,
//     and only one the backend handed out;
//   - a child is given open descriptors only, never its extra descriptor
//     among its standard ones, and a program to run;
//   - a stage's input file is opened only when every child was waited for;
//   - every child is waited for once, with SIGTERM first during release
//     only, and with times only under PEX_TIMING and not during release;
//   - binary and append switches are 0 or 1; finish comes during release.
// release() ends the pipeline and adds what must hold after it: finish
// called once and last, every child waited for, no descriptor left open and
// no stream but the caller's. check_closed() then checks that the caller
// closed those too.
//
// A broken rule is a violation: kept as a line of problems(), and handed at
// once to on_violation when that is set (the fuzz target stops there).
//
// The backend serves one pipeline at a time, made by create(). It must
// outlive the streams it made.

#include <optional>
#include <string>
#include <vector>

#include "pipeline/pex.h"

namespace vex_test {

// The operations that can be made to fail, in the order of the table.
enum class slot {
  open_in,
  open_out,
  spawn_child,
  close_fd,
  wait_child,
  make_pipe,
  stream_from_fd,
  stream_to_fd,
};
inline constexpr int slot_count = 8;

// A planned failure of one operation.
struct Fault {
  // errno as the call leaves it; for spawn_child and wait_child the error
  // number they report (0: the caller's is left untouched).
  int error = 0;
  // spawn_child and wait_child: the call they name as failed; null names
  // none, as a backend may.
  const char *call = nullptr;
  // Only the nth matching call from now on fails (1: the next one), and the
  // fault is spent; 0: every matching call fails.
  int nth = 0;
  std::optional<std::string> name = std::nullopt; // open_in and open_out: only this name
  int pid = 0;                                    // wait_child: only waits for this child
};

class RecordingBackend {
public:
  struct Open {
    std::string name;
    int binary;
    int append;     // -1 for open_in
    int no_follow;  // -1 for open_in
    int fd;         // -1 when it failed
    bool file_made; // the named file was made (with make_files)
  };
  struct Spawn {
    int flags;
    std::string executable;
    char *const *env;
    int in_fd, out_fd, err_fd, extra_fd;
    int pid; // -1 when the start failed
  };
  struct Child {
    int status;            // the raw status its wait gives
    pex_stage_times times; // the times its wait gives
    int waits = 0;         // wait_child calls for it
    bool wait_failed = false;
  };
  struct Wait {
    int pid;
    bool with_times;
    int terminate_first;
  };
  // A fault that took effect.
  struct Failure {
    slot where;
    int error;
    const char *call;
    std::string name; // of the open that failed
  };

  static constexpr int first_fd = 100;
  static constexpr int first_pid = 5000;

  // The table; a pipeline's backend_data must point at its RecordingBackend.
  static const pex_backend table;

  // A pipeline bound to this backend. `temp_base` is borrowed, as by
  // pex_create.
  pex_pipeline *create(int pipeline_flags, const char *temp_base = nullptr,
                       const char *program_name = "recorded");

  // pex_release, with the checks that follow it. `caller_streams` is the
  // number of streams the caller still holds (of pex_write_input_pipe).
  void release(pex_pipeline *pipeline, int caller_streams = 0);

  // A violation for each descriptor that is still open or held by a stream.
  void check_closed();

  // Forgets every record and fault; keeps the settings below and the
  // storage of the records.
  void reset();

  // Arms a fault of `where`, replacing the one armed there.
  void fail(slot where, Fault fault);

  // The descriptors open on the parent's side (not closed, not in a stream).
  std::vector<int> open_descriptors() const;

  // Children started so far (spawns that succeeded).
  int started() const { return static_cast<int>(children.size()); }

  // The violations so far, one a line ("" when none).
  std::string problems() const;

  // Settings.
  // The raw status child i gets. Past its end, child n (counting from 1)
  // gets n & 0x7f in the exit-code bits and, every third one, 9 in the low
  // bits as well: raw statuses that must come back to the caller untouched.
  std::vector<int> statuses;
  // open_out also makes the named file, empty, so that what release removes
  // shows; a name that cannot be made is only recorded.
  bool make_files = false;
  void (*on_violation)(const std::string &violation) = nullptr;

  // Records.
  std::vector<Open> opens;         // open_in and open_out calls
  std::vector<Spawn> spawns;       // spawn_child calls
  std::vector<Child> children;     // child i has id first_pid + i
  std::vector<Wait> waits;         // wait_child calls
  std::vector<int> closed;         // close_fd calls, in order
  std::vector<int> pipe_binary;    // binary argument of each make_pipe
  std::vector<Failure> failures;   // faults that took effect, in order
  std::vector<std::string> events; // "open N", "close N", "spawn PID", "wait PID", "finish"
  int finish_calls = 0;
  int streams_open = 0; // streams made and not yet closed
  std::vector<std::string> violations;

private:
  enum class FdState : unsigned char { open, closed, in_stream };
  // The table's operations, in recording_backend.cc, and the close of a
  // stream (recording_stream.h).
  friend struct RecordingOps;
  friend void recording_stream_closed(RecordingBackend &backend, int fd);

  void violation(const std::string &rule, const std::string &detail = "");
  int new_fd();
  // The state of `fd`, or null (a violation) for one never handed out.
  FdState *fd_state(int fd, const char *who);
  // Marks an open `fd` as closed or taken by a stream.
  void take(int fd, FdState to, const char *who);
  // True when the armed fault of `where` applies to this call; then copies
  // it to `*fault`, records the failure and spends a counted fault.
  bool fails(slot where, Fault *fault, const char *name = nullptr, int pid = 0);

  std::vector<FdState> fds_; // descriptor first_fd + i
  std::optional<Fault> faults_[slot_count];
  int pipeline_flags_ = 0;
  bool in_release_ = false;
};

} // namespace vex_test
