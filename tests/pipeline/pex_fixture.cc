// SPDX-License-Identifier: MIT
#include "tests/pipeline/pex_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "pipeline/temp_file.h"

namespace vex_test {

namespace {

// Pins the process's temporary directory to a fresh folder, through TMPDIR
// (TMP on Windows), before any test runs; removes the folder at the end.
class TempDirEnvironment : public ::testing::Environment {
public:
  // Creates the folder, then sets the variable only around the first call to temp_directory(), so
  // that call picks the folder and the variable is restored before any test runs.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    {
      // Only for the first call; other tests' folders stay where they were.
      ScopedEnv tmpdir(temp_dir_variable, dir_->path().c_str());
      path_ = temp_directory();
    }
    // The returned directory must be the folder plus its separator; anything else means the
    // variable was not honoured.
    ASSERT_EQ(path_, dir_->path() + temp_dir_separator);
  }
  void TearDown() override { dir_.reset(); }
  const std::string &path() const { return path_; }

private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
};

// AddGlobalTestEnvironment returns the pointer it was given, so the cast recovers the derived
// type; gtest owns and deletes the object.
TempDirEnvironment *const environment =
    static_cast<TempDirEnvironment *>(::testing::AddGlobalTestEnvironment(new TempDirEnvironment));

} // namespace

const std::string &process_temp_dir() { return environment->path(); }

// Leftover files fail the test and are then removed, so the next test does not fail on them.
void PexTest::TearDown() {
  HygieneTest::TearDown();
  std::vector<std::string> left = list_dir(process_temp_dir());
  EXPECT_EQ(left, std::vector<std::string>{}) << "files left in the temporary directory";
  for (const std::string &name : left)
    unlink((process_temp_dir() + name).c_str());
}

const char *child_path() { return VEX_TEST_CHILD; }

// For example, {"out", "x"} becomes {"test_child", "out", "x"}, with the first entry as argv[0].
Args child(std::vector<std::string> modes) {
  modes.insert(modes.begin(), "test_child");
  return Args(std::move(modes));
}

std::string read_stream(FILE *stream) {
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
    text.append(buffer, n);
  return text;
}

// Every '@' is replaced: "@/job" with dir "/d" gives "/d/job".
std::string at(const std::string &text, const std::string &dir) {
  std::string out;
  for (char c : text)
    out += c == '@' ? dir : std::string(1, c);
  return out;
}

// `base` is kept as a member so the string passed to the pipeline stays alive; a null temp base
// stays null rather than "".
pex_pipeline *FakePexTest::create(int flags, const char *temp_base) {
  base = temp_base ? at(temp_base, dir.path()) : "";
  p = fake.create(flags, temp_base ? base.c_str() : nullptr);
  return p;
}

void FakePexTest::add(int flags, const std::string &out, const std::string &err) {
  names.push_back(at(out, dir.path()));
  std::string e = at(err, dir.path());
  int error = -1;
  const char *message =
      pex_add_stage(p, flags, "stage", args.get(), or_null(names.back()), or_null(e), &error);
  ASSERT_EQ(message, nullptr) << message;
}

// Clearing `p` sends TearDown to its closing checks instead of a second release.
void FakePexTest::release(int caller_streams) {
  fake.release(p, caller_streams);
  p = nullptr;
  EXPECT_EQ(fake.problems(), "");
}

// The closing checks run only when the test released the pipeline and no violation was already
// recorded.
void FakePexTest::TearDown() {
  if (p != nullptr) {
    fake.release(p);
    p = nullptr;
  } else if (fake.violations.empty()) {
    fake.check_closed();
    EXPECT_EQ(fake.problems(), "");
  }
  PexTest::TearDown();
}

// Only values above zero count as held, since -1 marks an empty slot; the set sorts them.
std::vector<int> FakePexTest::held() const {
  std::set<int> fds;
  if (p->next_input_fd > 0)
    fds.insert(p->next_input_fd);
  if (p->error_pipe_fd > 0)
    fds.insert(p->error_pipe_fd);
  return {fds.begin(), fds.end()};
}

} // namespace vex_test
