#pragma once
// What the pipeline tests share: the fixture that checks for leaks, the
// temporary directory of the test process, and argument vectors for the
// helper child program.

#include <string>
#include <vector>

#include "pipeline/pex.h"
#include "tests/common/test_util.h"

namespace vex_test {

// The temporary directory this test process uses for files the pipeline
// makes without a temp base: a fresh folder that TMPDIR names while the
// directory is chosen, before the first test runs. The directory is chosen once per process, so it is fixed
// for every test. Ends in "/".
const std::string &process_temp_dir();

// No descriptor left open, no child unreaped (HygieneTest), and no file left
// in the process's temporary directory. A test that keeps files on purpose
// removes them itself.
class PexTest : public HygieneTest {
protected:
  void TearDown() override;
};

// An argument vector for exec: the strings and the null-terminated array.
class Args {
public:
  explicit Args(std::vector<std::string> args);
  Args(Args &&) = default; // moving the vectors keeps the strings in place
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  char *const *get() { return pointers_.data(); }

private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

// The helper child program and an argument vector that runs it in `modes`.
const char *child_path();
Args child(std::vector<std::string> modes);

} // namespace vex_test
