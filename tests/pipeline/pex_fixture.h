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
#include "tests/common/test_util.h"
#include "tests/pipeline/fake_backend.h"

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
// lambdas of test tables can use them.
class FakePexTest : public PexTest {
public:
  // `temp_base` may hold "@" for the test folder.
  pex_pipeline *create(int flags, const char *temp_base = nullptr);
  // Adds a stage that must start; "@" in the names is the test folder.
  void add(int flags, const std::string &out = "", const std::string &err = "");
  // Releases the pipeline and checks that every fake descriptor was closed
  // exactly once and that finish came last.
  void release();
  // The fake descriptors the record still holds.
  std::set<int> held() const;
  // Releases a pipeline that a failed assertion left behind.
  void TearDown() override;

  TempDir dir;
  FakeBackend fake;
  pex_pipeline *p = nullptr;
  Args args = child({"copy"});
  std::deque<std::string> names; // borrowed by the pipeline; a deque keeps them in place
  std::string base;
};

} // namespace vex_test
