#include "tests/pipeline/pex_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "pipeline/temp_file.h"

namespace vex_test {

namespace {

// Pins the process's temporary directory to a fresh folder, through TMPDIR,
// before any test runs; removes the folder at the end.
class TempDirEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    {
      // Only for the first call; other tests' folders stay where they were.
      ScopedEnv tmpdir("TMPDIR", dir_->path().c_str());
      path_ = temp_directory();
    }
    ASSERT_EQ(path_, dir_->path() + "/");
  }
  void TearDown() override { dir_.reset(); }
  const std::string &path() const { return path_; }

private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
};

TempDirEnvironment *const environment = static_cast<TempDirEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new TempDirEnvironment));

} // namespace

const std::string &process_temp_dir() { return environment->path(); }

void PexTest::TearDown() {
  HygieneTest::TearDown();
  std::vector<std::string> left = list_dir(process_temp_dir());
  EXPECT_EQ(left, std::vector<std::string>{}) << "files left in the temporary directory";
  for (const std::string &name : left)
    unlink((process_temp_dir() + name).c_str());
}

Args::Args(std::vector<std::string> args) : strings_(std::move(args)) {
  for (std::string &s : strings_)
    pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

const char *child_path() { return VEX_TEST_CHILD; }

Args child(std::vector<std::string> modes) {
  modes.insert(modes.begin(), "test_child");
  return Args(std::move(modes));
}

} // namespace vex_test
