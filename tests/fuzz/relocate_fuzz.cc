// SPDX-License-Identifier: MIT
// relocate_prefix_core on generated program paths and prefixes, under one of
// a few controlled "PATH" values. Input: one byte choosing "PATH", the link
// switch and a null argument, then the program, a NUL, the bin prefix, a NUL,
// the target prefix.
//
// The result is checked against a model of the computation written
// independently here, and the allocations made during the call are counted:
// only the result may be left.

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "search/relocate.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

namespace {

long live_blocks = 0;
bool counting = false;

void on_malloc(const volatile void *, std::size_t) {
  if (counting)
    ++live_blocks;
}
void on_free(const volatile void *p) {
  if (counting && p != nullptr)
    --live_blocks;
}

std::string root;
std::vector<std::string> path_values;

void make_file(const std::string &path, int mode) {
  if (FILE *f = std::fopen(path.c_str(), "w"))
    std::fclose(f);
  chmod(path.c_str(), mode);
}

bool executable_file(const std::string &path) {
  struct stat st;
  return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0 &&
         (st.st_mode & S_IFMT) == S_IFREG;
}

// The model: the program's path as the search along "PATH" and the optional
// resolution make it, then the component arithmetic.
std::string model(const std::string &program, const std::string &bin, const std::string &target,
                  bool resolve, bool *none) {
  *none = true;
  std::string chosen = program;
  const char *path_value = std::getenv("PATH");
  if (program.find('/') == std::string::npos && path_value != nullptr) {
    std::string value = path_value;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = value.find(':', start);
      std::string element = value.substr(start, end == std::string::npos ? end : end - start);
      std::string candidate = element.empty()         ? "./" + program
                              : element.back() == '/' ? element + program
                                                      : element + "/" + program;
      if (executable_file(candidate)) {
        chosen = candidate;
        break;
      }
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
  if (resolve) {
    char buf[PATH_MAX];
    if (realpath(chosen.c_str(), buf) != nullptr)
      chosen = buf;
  }
  std::vector<std::string> p = vex_fuzz::components(chosen);
  std::vector<std::string> b = vex_fuzz::components(bin);
  std::vector<std::string> t = vex_fuzz::components(target);
  if (p.empty() || b.empty() || t.empty())
    return "";
  p.pop_back(); // the program file itself
  if (p == b)
    return "";
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common])
    ++common;
  if (common == 0)
    return "";
  std::string out;
  for (const std::string &c : p)
    out += c;
  for (std::size_t i = common; i < b.size(); ++i)
    out += "../";
  for (std::size_t i = common; i < t.size(); ++i)
    out += t[i];
  *none = false;
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = vex_fuzz::make_tree("vex-fuzz-relocate");
  for (const char *d : {"/usr", "/usr/bin", "/opt", "/opt/bin", "/dir", "/dir/prog", "/plain"})
    mkdir((root + d).c_str(), 0755);
  make_file(root + "/usr/bin/prog", 0755);
  make_file(root + "/opt/bin/prog", 0755);
  make_file(root + "/plain/prog", 0644);
  make_file(root + "/prog", 0755);
  if (symlink((root + "/usr").c_str(), (root + "/link").c_str()) != 0)
    std::abort();
  // Short and long values, empty elements, passed-over candidates, links.
  path_values = {
      root + "/dir:" + root + "/plain:" + root + "/opt/bin",
      "",
      ":" + root + "/usr/bin/",
      "/" + std::string(5000, 'q') + ":" + root + "/link/bin",
      root + "/plain::" + root + "/nowhere:",
      root + "/link/bin//",
  };
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::uint8_t control = data[0];
  std::vector<std::string> in = vex_fuzz::pieces(data + 1, size - 1, 3);
  in.resize(3);
  bool resolve = control & 1;
  std::size_t which = (control >> 1) % (path_values.size() + 1);
  if (which == path_values.size())
    unsetenv("PATH");
  else
    setenv("PATH", path_values[which].c_str(), 1);
  // Three inputs in sixteen pass a null argument, one for each place.
  int null_at = (control >> 4) < 3 ? control >> 4 : -1;

  const char *args[3] = {in[0].c_str(), in[1].c_str(), in[2].c_str()};
  if (null_at >= 0)
    args[null_at] = nullptr;

  vex_fuzz::WorkingDir inside(root);
  live_blocks = 0;
  counting = true;
  char *result = relocate_prefix_core(args[0], args[1], args[2], resolve);
  counting = false;
  check(live_blocks == (result ? 1 : 0), "only the result is left allocated",
        std::to_string(live_blocks));

  if (null_at >= 0) {
    check(result == nullptr, "a null argument gives null");
    return 0;
  }
  bool none = true;
  std::string want = model(in[0], in[1], in[2], resolve, &none);
  if (none) {
    check(result == nullptr, "no relocated form", result ? result : "");
  } else {
    check(result != nullptr && want == result, "the relocated form", want);
  }
  std::free(result);
  return 0;
}
