// SPDX-License-Identifier: MIT
// Splitting a colon-separated string into a search list and looking a name
// up along it. Input: the string, a NUL, the name, a NUL, one byte of mode.
//
// The run takes place in a small tree of its own so that lookups find files:
// "f" (readable), "x" (executable), "d/" (a directory), "d/f", "l" (a link to
// "x") and "dangle" (a dangling link).

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "search/search_list.h"
#include "tests/common/search_list_release.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

namespace {

void touch(const char *name, int mode) {
  if (FILE *f = std::fopen(name, "w"))
    std::fclose(f);
  chmod(name, mode);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vex_fuzz::WorkingDir inside(vex_fuzz::make_tree("vex-fuzz-search"));
  mkdir("d", 0755);
  touch("f", 0644);
  touch("x", 0755);
  touch("d/f", 0644);
  if (symlink("x", "l") != 0 || symlink("missing", "dangle") != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> in = vex_fuzz::pieces(data, size, 3);
  const std::string &string = in[0];
  std::string name = in.size() > 1 ? in[1] : "f";
  int mode = in.size() > 2 && !in[2].empty() ? in[2][0] & 7 : 0;

  vex_fuzz::WorkingDir inside(vex_fuzz::tree_path());
  search_list list{};
  search_list_append(&list, "seed");
  search_list_from_string(string.c_str(), &list);

  // The splitting rule: one entry per element, none dropped.
  std::vector<std::string> want{"seed"};
  std::size_t start = 0;
  for (;;) {
    std::size_t end = string.find(':', start);
    std::string element = string.substr(start, end == std::string::npos ? end : end - start);
    if (element.empty())
      want.push_back("./");
    else
      want.push_back(element.back() == '/' ? element : element + "/");
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  std::size_t longest = 0, n = 0;
  for (const search_entry *e = list.entries; e != nullptr; e = e->next, ++n) {
    check(n < want.size() && want[n] == e->prefix, "entry follows the splitting rule",
          n < want.size() ? want[n] : "(extra entry)");
    longest = std::max(longest, std::strlen(e->prefix));
  }
  check(n == want.size(), "one entry per element");
  check(list.max_len == static_cast<std::int32_t>(longest), "max_len is the longest prefix");

  // A prefix added in front may only raise max_len.
  search_list_prepend(&list, "p");
  check(list.max_len == static_cast<std::int32_t>(std::max<std::size_t>(longest, 1)),
        "max_len never decreases");

  char *found = search_list_find(&list, name.c_str(), mode);
  if (found != nullptr) {
    std::string path = found;
    struct stat st;
    if (!name.empty() && name[0] == '/') {
      check(path == name, "an absolute name is found as itself");
    } else {
      bool matched = false;
      for (const search_entry *e = list.entries; e != nullptr && !matched; e = e->next)
        matched = path == std::string(e->prefix) + name;
      check(matched, "a found path is an entry's prefix followed by the name", path);
      check(stat(found, &st) == 0 && !S_ISDIR(st.st_mode), "a found path is not a directory", path);
    }
    check(access(found, mode) == 0, "a found path passes the access test", path);
    std::free(found);
  } else if (!name.empty() && name[0] != '/') {
    // Nothing passes: no candidate may be an accessible non-directory.
    for (const search_entry *e = list.entries; e != nullptr; e = e->next) {
      std::string candidate = std::string(e->prefix) + name;
      struct stat st;
      check(stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
                access(candidate.c_str(), mode) != 0,
            "a candidate that passes is found", candidate);
    }
  }
  vex_test::release_search_list(list);
  return 0;
}
