// SPDX-License-Identifier: MIT
// split_dir_components: the components concatenate back to the input, each
// but the last ends in "/", and the count matches the list.

#include <cstring>
#include <string>

#include "search/relocate.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string path = vex_fuzz::pieces(data, size, 1)[0];
  std::int32_t count = -1;
  char **list = split_dir_components(path.c_str(), &count);
  if (path.empty()) {
    check(list == nullptr && count == -1, "an empty path yields nothing and no count");
    return 0;
  }
  check(list != nullptr, "a non-empty path splits");

  std::vector<std::string> want = vex_fuzz::components(path);
  std::string joined;
  std::int32_t n = 0;
  for (char **c = list; *c != nullptr; ++c, ++n) {
    std::size_t len = std::strlen(*c);
    check(len > 0, "no component is empty");
    check(c[1] == nullptr || (*c)[len - 1] == '/', "each but the last ends in a slash", *c);
    // Inside a component a slash is only ever followed by another slash.
    const char *slash = std::strchr(*c, '/');
    check(slash == nullptr || std::strspn(slash, "/") == std::strlen(slash),
          "a component is a name and one run of slashes", *c);
    check(static_cast<std::size_t>(n) < want.size() && want[n] == *c,
          "components match the splitting rule", *c);
    joined += *c;
  }
  check(joined == path, "components concatenate back to the path", joined);
  check(n == count && static_cast<std::size_t>(n) == want.size(), "count matches the list");
  free_dir_components(list);

  char **again = split_dir_components(path.c_str(), nullptr);
  check(again != nullptr, "a null count pointer still gives the list");
  free_dir_components(again);
  return 0;
}
