// SPDX-License-Identifier: MIT
#pragma once
// What the pipeline tests share: the fixtures that check for leaks, the
// temporary directory of the test process, argument vectors for the helper
// child program, and the fixture for the recording backend.

#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pex.h"
#include "tests/common/recording_backend.h"
#include "tests/common/test_util.h"

namespace vex_test {

// The temporary directory this test process uses for files the pipeline
// makes without a temp base: a fresh folder that TMPDIR names while the
// directory is chosen, before the first test runs. The directory is chosen
// once per process, so it is fixed for every test. Ends in "/".
const std::string &process_temp_dir();

// No descriptor left open, no child unreaped (HygieneTest), and no file left
// in the process's temporary directory. A test that keeps files on purpose
// removes them itself.
class PexTest : public HygieneTest {
protected:
  void TearDown() override;
};

// A pipeline released when the holder goes, so that a test stopped by a
// failed assertion leaves no child, descriptor or file behind for the
// fixture's checks to blame on the next ones. release() releases it
// earlier, for a test that looks at what release did.
class PexHolder {
public:
  explicit PexHolder(pex_pipeline *pipeline) : pipeline_(pipeline) {}
  ~PexHolder() { release(); }
  PexHolder(const PexHolder &) = delete;
  PexHolder &operator=(const PexHolder &) = delete;
  operator pex_pipeline *() const { return pipeline_; }
  pex_pipeline *operator->() const { return pipeline_; }
  // pex_release, once.
  void release() {
    if (pipeline_ != nullptr)
      pex_release(pipeline_);
    pipeline_ = nullptr;
  }

private:
  pex_pipeline *pipeline_;
};
// A held pipeline is released through its holder, never twice.
void pex_release(const PexHolder &) = delete;

// The helper child program and an argument vector that runs it in `modes`.
const char *child_path();
Args child(std::vector<std::string> modes);

// Everything left to read on `stream`.
std::string read_stream(FILE *stream);

// Replaces "@" in `text` with `dir`.
std::string at(const std::string &text, const std::string &dir);
// Null for an empty string: the tables write a missing name as "".
inline const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// A pipeline on the recording backend. Members are public so that the
// lambdas of test tables can use them. Every test ends with the backend's
// checks: a test that releases its pipeline and closes what it holds passes
// them with no violation.
class FakePexTest : public PexTest {
public:
  // `temp_base` may hold "@" for the test folder.
  pex_pipeline *create(int flags, const char *temp_base = nullptr);
  // Adds a stage that must start; "@" in the names is the test folder.
  void add(int flags, const std::string &out = "", const std::string &err = "");
  // Releases the pipeline through the backend, which finds no violation.
  // `caller_streams`: the streams of pex_write_input_pipe the test still holds.
  void release(int caller_streams = 0);
  // The fake descriptors the pipeline holds, in ascending order.
  std::vector<int> held() const;
  // Releases a pipeline that a failed assertion left behind; otherwise
  // checks that every fake descriptor was closed.
  void TearDown() override;

  TempDir dir;
  RecordingBackend fake;
  pex_pipeline *p = nullptr;
  Args args = child({"copy"});
  std::deque<std::string> names; // borrowed by the pipeline; a deque keeps them in place
  std::string base;
};

} // namespace vex_test
