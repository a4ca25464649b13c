// SPDX-License-Identifier: MIT
#pragma once
// Turning a fuzzer's bytes into the strings a target needs, and the
// reference rules the targets check the product against.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vex_fuzz {

// The input cut at each NUL byte into `max` strings at most; the last one
// keeps any further NULs cut off. Always at least one (possibly empty) string.
inline std::vector<std::string> pieces(const std::uint8_t *data, std::size_t size,
                                       std::size_t max) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      if (out.size() == max)
        break;
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

// The components of a path as the splitting rule makes them: each keeps the
// run of "/" that ends it; only the last may lack one.
inline std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos)
      end = path.size();
    while (end < path.size() && path[end] == '/')
      ++end;
    out.push_back(path.substr(i, end - i));
    i = end;
  }
  return out;
}

// Ends the run with a message naming the broken rule; the fuzzer keeps the
// input that led here.
[[noreturn]] inline void broken(const char *rule, const std::string &detail = "") {
  std::fprintf(stderr, "broken invariant: %s %s\n", rule, detail.c_str());
  std::abort();
}

inline void check(bool ok, const char *rule, const std::string &detail = "") {
  if (!ok)
    broken(rule, detail);
}

// A scratch tree under /tmp for targets that look at real files, removed when
// the fuzzer ends normally. The working directory is only entered for the
// time of one input (WorkingDir): the fuzzer resolves its own corpus and
// artifact paths relative to where it was started.
inline std::string &tree_path() {
  static std::string path;
  return path;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return std::remove(path);
}

inline const std::string &make_tree(const char *name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    std::abort();
  tree_path() = tmpl;
  std::atexit([] { nftw(tree_path().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
  return tree_path();
}

class WorkingDir {
public:
  explicit WorkingDir(const std::string &dir) : back_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (back_ < 0 || chdir(dir.c_str()) != 0)
      std::abort();
  }
  ~WorkingDir() {
    if (fchdir(back_) != 0)
      std::abort();
    close(back_);
  }
  WorkingDir(const WorkingDir &) = delete;
  WorkingDir &operator=(const WorkingDir &) = delete;

private:
  int back_;
};

} // namespace vex_fuzz
