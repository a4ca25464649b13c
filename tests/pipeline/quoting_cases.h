// SPDX-License-Identifier: MIT
#pragma once
// Argument vectors whose every argument must reach a Windows program
// exactly through the command line windows_command_line builds: checked on
// every host against the C runtime's rules (command_line_test.cc), and
// under Windows against a real child (windows_backend_test.cc).

#include <ostream>
#include <string>
#include <vector>

namespace vex_test {

struct QuotingCase {
  const char *name;
  std::vector<std::string> args;
};

inline void PrintTo(const QuotingCase &c, std::ostream *os) { *os << c.name; }

inline const QuotingCase quoting_cases[] = {
    {.name = "Plain", .args = {"a", "bc", "-rcs", "C:/dir/x.o"}},
    {.name = "Spaces", .args = {"two words", " leading", "trailing ", "   "}},
    {.name = "Empty", .args = {""}},
    {.name = "EmptyBetween", .args = {"a", "", "b", ""}},
    {.name = "Tabs", .args = {"\t", "a\tb"}},
    {.name = "OtherBlanks", .args = {"line\nbreak", "vertical\vtab"}},
    {.name = "Quotes", .args = {"\"", "say \"hi\"", "\"\"", "a\"b"}},
    {.name = "BackslashesAlone", .args = {"\\", "a\\b", "\\\\server\\share", "a\\\\b"}},
    {.name = "BackslashesBeforeAQuote", .args = {"a\\\"b", "a\\\\\"b", "\\\"", "\\\\\"\\"}},
    {.name = "TrailingBackslashes",
     .args = {"dir\\", "dir with space\\", "two\\\\", "C:\\Program Files\\"}},
    {.name = "NonAscii",
     .args = {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x94\xa7 x", "\xc3\xbc \\\"\\"}},
    {.name = "Wildcards", .args = {"*", "?.o", "[a]"}},
    {.name = "ShellCharacters", .args = {"lib.a&echo X", "%OS%", "a|b", "<in", ">out", "^"}},
};

} // namespace vex_test
