// SPDX-License-Identifier: MIT
// Temporary files: the directory chosen once per process, the names, and the
// line and abort when no file can be made.
//
// The directory is chosen once per process, so every case runs in a child
// of its own (run_in_child) and reports what it saw on its standard output.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "pipeline/temp_file.h"
#include "tests/common/sys_seam.h"
#include "tests/common/test_util.h"

namespace {

using sys_seam::call;
using vex_test::ChildResult;
using vex_test::HygieneTest;
using vex_test::PrintTo;
using vex_test::TempDir;

class TempFileTest : public HygieneTest {
protected:
  void SetUp() override {
    HygieneTest::SetUp();
    vex_test::make_dirs(a_.path() + "/sub");
    vex_test::write_file(file_, "", 0700);
  }

  // Replaces {a}, {b} and {f} in `text` with the two folders and the file.
  std::string expand(const std::string &text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
        char key = text[i + 1];
        out += key == 'a' ? a_.path() : key == 'b' ? b_.path() : file_;
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // In the child: the three variables set as given (null: unset).
  void set_environment(const char *tmpdir, const char *tmp, const char *temp) const {
    const char *names[] = {"TMPDIR", "TMP", "TEMP"};
    const char *values[] = {tmpdir, tmp, temp};
    for (int i = 0; i < 3; ++i) {
      if (values[i])
        setenv(names[i], expand(values[i]).c_str(), 1);
      else
        unsetenv(names[i]);
    }
  }

  TempDir a_, b_;
  std::string file_ = b_ / "plain-file";
};

// TMPDIR, TMP and TEMP as given ({a}, {b}: the two folders, {f}: the file;
// null: unset) and what temp_directory chooses.
struct DirectoryCase {
  const char *name = "";
  const char *tmpdir = nullptr;
  const char *tmp = nullptr;
  const char *temp = nullptr;
  bool refuse_first_access = false; // access says no to the first candidate
  bool refuse_every_access = false;
  const char *expected = "";
};

class DirectoryTest : public TempFileTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryTest, FirstUsableCandidateWithOneSlash) {
  const DirectoryCase &c = GetParam();
  ChildResult child = vex_test::run_in_child([&] {
    set_environment(c.tmpdir, c.tmp, c.temp);
    if (c.refuse_first_access)
      sys_seam::fail(call::access, EACCES);
    if (c.refuse_every_access)
      sys_seam::fail_always(call::access, EACCES);
    std::fputs(temp_directory(), stdout);
  });
  EXPECT_TRUE(child.exited(0)) << child.err;
  EXPECT_EQ(child.out, expand(c.expected));
}

const DirectoryCase directory_cases[] = {
    {.name = "Tmpdir", .tmpdir = "{a}", .tmp = "{b}", .temp = "{b}", .expected = "{a}/"},
    {.name = "TmpdirEndingInSlash", .tmpdir = "{a}/", .expected = "{a}//"},
    {.name = "TmpdirEmpty", .tmpdir = "", .tmp = "{b}", .temp = "{a}", .expected = "{b}/"},
    {.name = "TmpdirMissing", .tmpdir = "{a}/missing", .temp = "{b}", .expected = "{b}/"},
    // The tests may run as root, whom access never refuses on mode bits:
    // the seam stands in for a folder the process may not write.
    {.name = "TmpdirNotWritable",
     .tmpdir = "{a}/sub",
     .temp = "{b}",
     .refuse_first_access = true,
     .expected = "{b}/"},
    {.name = "Tmp", .tmp = "{a}", .temp = "{b}", .expected = "{a}/"},
    {.name = "Temp", .temp = "{b}", .expected = "{b}/"},
    {.name = "RegularFile", .tmpdir = "{f}", .expected = "{f}/"},
    {.name = "FixedTmp", .expected = "/tmp//"},
    {.name = "NothingUsable",
     .tmpdir = "{a}",
     .tmp = "{b}",
     .refuse_every_access = true,
     .expected = "./"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryTest, ::testing::ValuesIn(directory_cases),
                         vex_test::case_name);

TEST_F(TempFileTest, DirectoryIsChosenOnce) {
  ChildResult child = vex_test::run_in_child([&] {
    set_environment("{a}", nullptr, nullptr);
    const char *first = temp_directory();
    set_environment("{b}", "{b}", "{b}");
    const char *second = temp_directory();
    char *name = new_temp_file(nullptr, nullptr);
    std::printf("%d %s\n%s", first == second, second, name);
    std::free(name);
  });
  EXPECT_TRUE(child.exited(0)) << child.err;
  std::string dir = a_.path() + "/";
  ASSERT_EQ(child.out.substr(0, dir.size() + 3), "1 " + dir + "\n") << child.out;
  EXPECT_EQ(child.out.substr(dir.size() + 3, dir.size()), dir);
}

struct NameCase {
  const char *name = "";
  bool with_suffix_call = false; // new_temp_file_with_suffix instead of new_temp_file
  const char *prefix = nullptr;
  const char *suffix = nullptr;
  const char *lead = ""; // expected between the directory and the six characters
  const char *tail = ""; // expected after them
};

class NameTest : public TempFileTest, public ::testing::WithParamInterface<NameCase> {};

// Directory, prefix, six characters of mkstemps, suffix; the file exists,
// is empty, closed, and readable and writable by the owner only.
TEST_P(NameTest, DirectoryPrefixSixCharactersSuffix) {
  const NameCase &c = GetParam();
  ChildResult child = vex_test::run_in_child([&] {
    set_environment("{a}", nullptr, nullptr);
    char *name = c.with_suffix_call ? new_temp_file_with_suffix(c.suffix)
                                    : new_temp_file(c.prefix, c.suffix);
    std::fputs(name, stdout);
    std::free(name);
  });
  ASSERT_TRUE(child.exited(0)) << child.err;
  std::string lead = a_.path() + "/" + c.lead;
  ASSERT_EQ(child.out.size(), lead.size() + 6 + std::string(c.tail).size()) << child.out;
  EXPECT_EQ(child.out.substr(0, lead.size()), lead);
  EXPECT_NE(child.out.substr(lead.size(), 6), "XXXXXX");
  EXPECT_EQ(child.out.substr(lead.size() + 6), c.tail);
  struct stat st;
  ASSERT_EQ(stat(child.out.c_str(), &st), 0) << child.out;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

const NameCase name_cases[] = {
    {.name = "Defaults", .lead = "cc"},
    {.name = "PrefixAndSuffix", .prefix = "pre", .suffix = ".o", .lead = "pre", .tail = ".o"},
    {.name = "EmptyPrefix", .prefix = "", .suffix = ".o", .lead = "", .tail = ".o"},
    {.name = "WithSuffix", .with_suffix_call = true, .suffix = ".s", .lead = "cc", .tail = ".s"},
    {.name = "WithNullSuffix", .with_suffix_call = true, .lead = "cc"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NameTest, ::testing::ValuesIn(name_cases), vex_test::case_name);

// No candidate passes: the current directory, written "./".
TEST_F(TempFileTest, CurrentDirectoryAsLastResort) {
  ChildResult child = vex_test::run_in_child([&] {
    if (chdir(a_.path().c_str()) != 0)
      _exit(3);
    sys_seam::fail_always(call::access, EACCES);
    char *name = new_temp_file_with_suffix(".i");
    std::fputs(name, stdout);
    std::free(name);
  });
  ASSERT_TRUE(child.exited(0)) << child.err;
  ASSERT_EQ(child.out.size(), 12u) << child.out;
  EXPECT_EQ(child.out.substr(0, 4), "./cc");
  EXPECT_TRUE(vex_test::exists(a_ / child.out.substr(2)));
}

struct FailureCase {
  const char *name = "";
  const char *tmpdir = nullptr;
  call failing = call::sleep; // made to fail in the child, or call::sleep for none
  int error = 0;
  const char *expected_err = "";
  size_t files_left_in_a = 0;
};

class FailureTest : public TempFileTest, public ::testing::WithParamInterface<FailureCase> {};

// One line naming the directory with its trailing "/" and the error, then
// abort; a failed close aborts without a word and leaves the file.
TEST_P(FailureTest, LineThenAbort) {
  const FailureCase &c = GetParam();
  ChildResult child = vex_test::run_in_child([&] {
    set_environment(c.tmpdir, nullptr, nullptr);
    temp_directory();
    if (c.failing != call::sleep)
      sys_seam::fail(c.failing, c.error);
    char *name = new_temp_file(nullptr, ".c");
    std::printf("returned %s\n", name);
    std::free(name);
  });
  EXPECT_TRUE(child.signalled(SIGABRT)) << child.status << " " << child.out;
  EXPECT_EQ(child.out, "");
  // Under qemu the emulator adds a line of its own about the abort.
  EXPECT_EQ(vex_test::without_emulator_lines(child.err), expand(c.expected_err));
  EXPECT_EQ(vex_test::list_dir(a_.path()).size(), 1 + c.files_left_in_a); // "sub" is there
}

const FailureCase failure_cases[] = {
    {.name = "RegularFile",
     .tmpdir = "{f}",
     .expected_err = "Cannot create temporary file in {f}/: Not a directory\n"},
    {.name = "FixedTmp",
     .failing = call::mkostemps,
     .error = ENOSPC,
     .expected_err = "Cannot create temporary file in /tmp//: No space left on device\n"},
    {.name = "SlashEndedTmpdir",
     .tmpdir = "{a}/sub/",
     .failing = call::mkostemps,
     .error = ENOENT,
     .expected_err = "Cannot create temporary file in {a}/sub//: No such file or directory\n"},
    {.name = "CloseFails",
     .tmpdir = "{a}",
     .failing = call::close,
     .error = EIO,
     .files_left_in_a = 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailureTest, ::testing::ValuesIn(failure_cases),
                         vex_test::case_name);

} // namespace
