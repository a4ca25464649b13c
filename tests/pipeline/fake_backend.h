#pragma once
// A recording, fault-injecting backend for the pipeline tests. It starts no
// process and opens no real descriptor: descriptors are numbers from 100 up
// that it tracks as open or closed, so a test can see exactly what the
// pipeline opened, closed and handed to which child, and any close of a
// descriptor that is not open or any closed descriptor handed to a child is
// recorded as a violation. Streams are real streams on the null device.

#include <set>
#include <string>
#include <vector>

#include "pipeline/pex.h"

namespace vex_test {

class FakeBackend {
public:
  struct Open {
    std::string name;
    int binary;
    int append;    // -1 for open_in
    int no_follow; // -1 for open_in
    int fd;
  };
  struct Spawn {
    int flags;
    std::string executable;
    char *const *env;
    int in_fd, out_fd, err_fd, extra_fd;
  };
  struct Wait {
    int pid;
    bool with_times;
    int terminate_first;
  };

  // The table; the pipeline's backend_data must point at the FakeBackend.
  static const pex_backend table;

  // A pipeline bound to this backend.
  pex_pipeline *create(int pipeline_flags, const char *temp_base = nullptr);

  // Faults. A name-matched fault applies to every open of that name; a
  // numbered one to the nth call (1: the first) of its kind.
  int open_in_errno = 0;
  std::string open_out_fail_name;
  int open_out_errno = 0;
  int make_pipe_fail_nth = 0;
  int make_pipe_errno = 0;
  const char *spawn_fail_call = nullptr; // fail every spawn with this call name
  bool spawn_fail_unnamed = false;       // fail every spawn, naming no call
  int spawn_errno = 0;
  std::set<int> wait_fail_pids;
  int wait_errno = 0;
  bool wait_fail_unnamed = false; // a failed wait names no call
  bool stream_from_fd_fails = false;
  bool stream_to_fd_fails = false;
  std::vector<int> child_status; // raw status of child i; 0 when absent

  // Records.
  std::set<int> open;           // fake descriptors open in the "parent"
  std::vector<int> closed;      // close_fd calls, in order
  std::vector<Open> opens;      // open_in and open_out calls
  std::vector<int> pipe_binary; // binary argument of each make_pipe
  std::vector<Spawn> spawns;
  std::vector<Wait> waits;
  std::vector<std::string> violations;
  std::vector<std::string> events; // "open N", "close N", "spawn PID", "wait PID", "finish"
  int finish_calls = 0;

  static constexpr int first_pid = 5000;

  // Violations of the contract so far, as one string ("" when none).
  std::string problems() const;

  int new_fd() {
    open.insert(next_fd_);
    return next_fd_++;
  }

private:
  int next_fd_ = 100;
  int make_pipe_calls_ = 0;
};

} // namespace vex_test
