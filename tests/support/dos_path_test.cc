// SPDX-License-Identifier: MIT
// How Windows spells path lists and verbatim paths: plain string rules,
// checked on every host.

#include "support/dos_path_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a list by calling dos_path_list_next until it returns null, each call filling `entry` and
// `length` and handing back where to continue. The buffer holds the whole list plus a terminator,
// so any one entry fits. The do-while makes an empty list still give one empty entry.
std::vector<std::string> entries(const std::string &list) {
  std::vector<std::string> out;
  std::string entry(list.size() + 1, '\0');
  const char *next = list.c_str();
  do {
    std::size_t length = 0;
    next = dos_path_list_next(next, entry.data(), &length);
    out.emplace_back(entry.data(), length);
    EXPECT_EQ(entry[length], '\0');
  } while (next != nullptr);
  return out;
}

// Quotes are dropped wherever they open, even mid-entry. A semicolon inside quotes stays in the
// entry. An unclosed quote runs to the end, and a trailing semicolon adds an empty last entry.
TEST(DosPathList, QuotesGoAndKeepTheirSemicolons) {
  using V = std::vector<std::string>;
  struct {
    const char *list;
    V expected;
  } cases[] = {
      {"", V{""}},
      {"C:\\a", V{"C:\\a"}},
      {"C:\\a;D:\\b", V{"C:\\a", "D:\\b"}},
      {"C:\\a;;b;", V{"C:\\a", "", "b", ""}},
      {"\"C:\\Program Files\\x\";C:\\y", V{"C:\\Program Files\\x", "C:\\y"}},
      {"\"C:\\semi;colon\";C:\\y", V{"C:\\semi;colon", "C:\\y"}},
      {"C:\\a\"b;c\"d;e", V{"C:\\ab;cd", "e"}},
      {"\"\";x", V{"", "x"}},
      {"\"open;to the end", V{"open;to the end"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(entries(c.list), c.expected) << c.list;
}

TEST(DosPath, VerbatimForm) {
  EXPECT_TRUE(dos_path_is_verbatim("\\\\?\\C:\\dir"));
  EXPECT_TRUE(dos_path_is_verbatim("\\\\?\\UNC\\server\\share"));
  EXPECT_FALSE(dos_path_is_verbatim("\\\\server\\share"));
  EXPECT_FALSE(dos_path_is_verbatim("\\\\.\\NUL"));
  EXPECT_FALSE(dos_path_is_verbatim("C:\\dir"));
  EXPECT_FALSE(dos_path_is_verbatim("//?/C:/dir"));
  EXPECT_FALSE(dos_path_is_verbatim(""));
}

// A bare drive letter names the drive's current folder; anything after
// the colon makes it a path on that drive.
TEST(DosPath, DriveLetters) {
  // A drive is one ASCII letter and a colon, so digits, doubled letters and non-ASCII bytes are
  // refused. `bare` also needs nothing after the colon.
  struct {
    const char *path;
    bool drive;
    bool bare;
  } cases[] = {
      {"Z:", true, true},          {"c:", true, true},          {"C:\\", true, false},
      {"C:x.bat", true, false},    {"C:/", true, false},        {"CC:", false, false},
      {"1:", false, false},        {":", false, false},         {"", false, false},
      {"\xc3\x89:", false, false}, {"\\\\?\\C:", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dos_path_has_drive(c.path), c.drive) << c.path;
    EXPECT_EQ(dos_path_is_bare_drive(c.path), c.bare) << c.path;
  }
}

} // namespace
