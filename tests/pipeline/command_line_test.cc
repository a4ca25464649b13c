// SPDX-License-Identifier: MIT
// The Windows command line and the files that would go to cmd.exe, as
// plain string rules: these run on every host. The Windows suite checks the
// same table of cases against a real child.

#include "pipeline/command_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/pipeline/quoting_cases.h"

namespace vex_test {
namespace {

// Splits `line` as the Microsoft C runtime does: argv[0] up to the next
// quote when it begins with one, else up to the first blank, backslashes as
// they are; then arguments separated by spaces and tabs, in which 2n
// backslashes before a quote are n and the quote opens or closes quoting,
// 2n + 1 are n and a literal quote, and other backslashes are themselves.
std::vector<std::string> split_like_the_runtime(const std::string &line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i)
      program += line[i];
    if (i < line.size())
      ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i)
      program += line[i];
  }
  argv.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i == line.size())
      return argv;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1)
          arg += '"';
        else
          quoted = !quoted;
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
          arg += line[i++];
      }
    }
    argv.push_back(arg);
  }
}

class QuotingRules : public ::testing::TestWithParam<QuotingCase> {};

// Each row comes back exactly, after a program path with a space.
TEST_P(QuotingRules, SplitBackExactly) {
  std::vector<std::string> argv = {"C:\\Program Files\\vex\\child.exe"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Args args(argv);
  CStr line(windows_command_line(args.get()));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(split_like_the_runtime(line.get()), argv) << line.get();
}

INSTANTIATE_TEST_SUITE_P(Table, QuotingRules, ::testing::ValuesIn(quoting_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct {
    std::vector<std::string> argv;
    const char *line;
  } cases[] = {
      {{"prog", "a", "b c"}, "prog a \"b c\""},
      {{"C:\\My Tools\\ar.exe", "x"}, "\"C:\\My Tools\\ar.exe\" x"},
      {{"p", ""}, "p \"\""},
      {{"p", "a\\b\\"}, "p a\\b\\"},
      {{"p", "a b\\"}, "p \"a b\\\\\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{""}, "\"\""},
  };
  for (const auto &c : cases) {
    Args args(c.argv);
    CStr line(windows_command_line(args.get()));
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line.get(), c.line);
  }
}

// The rule for argv[0] cannot carry a quote.
TEST(CommandLine, QuoteInTheProgramNameIsRefused) {
  Args args({"a\"b", "x"});
  errno = 0;
  EXPECT_EQ(windows_command_line(args.get()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Every spelling the system reads as a batch file's name, and none other.
TEST(CommandLine, BatchFilesAreKnownByTheirNames) {
  struct {
    const char *path;
    bool batch;
  } cases[] = {
      {"job.bat", true},
      {"job.cmd", true},
      {"C:\\dir\\JOB.BAT", true},
      {"C:/dir/job.Cmd", true},
      {"job.bat.", true},
      {"job.cmd  ", true},
      {"job.bat . .", true},
      {"job.bat::$DATA", true},
      {"C:job.cmd", true},
      {"s.exe:x.bat", true},
      {"s.exe:x.cmd", true},
      {"plain:x.bat", true},
      {"s.exe:x.bat.", true},
      {"s.exe:x.bat:$DATA", true},
      {"s.bat:x.exe", true},
      {"C:s.exe:x.bat", true},
      {"Z:\\dir\\s.exe:x.bat", true},
      {"C:job.exe", false},
      {"s.exe::$DATA", false},
      {"s.exe:x.exe", false},
      {"C:\\dir.bat\\s.exe:x.exe", false},
      {"\\\\?\\C:\\dir\\job.bat", true},
      {"job.exe", false},
      {"job.bat.exe", false},
      {"job.batch", false},
      {"bat", false},
      {".bat", true},
      {"C:\\dir.bat\\job.exe", false},
      {"job", false},
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(windows_batch_file(c.path), c.batch) << c.path;
}

} // namespace
} // namespace vex_test
