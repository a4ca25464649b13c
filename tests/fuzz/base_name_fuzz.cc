// SPDX-License-Identifier: MIT
// path_base_name and path_base_name_dos: a pointer into the string, with no
// separator after it, just after a separator or at the start.

#include <cstring>
#include <string>

#include "search/relocate.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The exact bytes, in storage of their own, so that any read past the
  // terminator is caught.
  std::string path = vex_fuzz::pieces(data, size, 1)[0];
  char *s = static_cast<char *>(std::malloc(path.size() + 1));
  std::memcpy(s, path.c_str(), path.size() + 1);
  const char *end = s + path.size();

  const char *base = path_base_name(s);
  check(base >= s && base <= end, "base name lies within the string");
  check(std::strchr(base, '/') == nullptr, "no slash after the base name");
  check(base == s || base[-1] == '/', "base name starts after a slash or at the start");
  check((base == s) == (path.find('/') == std::string::npos), "start only without a slash");

  unsigned char first = static_cast<unsigned char>(s[0]);
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  const char *start = letter && s[1] == ':' ? s + 2 : s;
  const char *dos = path_base_name_dos(s);
  check(dos >= start && dos <= end, "dos base name lies after the drive and within the string");
  check(std::strpbrk(dos, "/\\") == nullptr, "no separator after the dos base name");
  check(dos == start || dos[-1] == '/' || dos[-1] == '\\',
        "dos base name starts after a separator or at the start");
  check((dos == start) == (std::strpbrk(start, "/\\") == nullptr),
        "dos start only without a separator");
  std::free(s);
  return 0;
}
