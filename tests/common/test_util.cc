// SPDX-License-Identifier: MIT
#include "tests/common/test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

// What every host shares. The host-specific parts (temporary folders, file
// modes, the environment, child runs, descriptor listing and the hygiene
// checks) are in test_util_posix.cc and test_util_windows.cc.

// Under the address sanitizer, let an impossible request fail as it does with
// the host's allocator instead of stopping the process: the tests check what
// the product does when the host says no.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace vex_test {

// Paths are UTF-8 strings in the tests as in the product; a path object made
// from a plain std::string would take it in the ANSI code page on Windows.
std::filesystem::path fs_path(const std::string &utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const std::filesystem::path &path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0)
    close(fd_);
}

Args::Args(std::vector<std::string> args) : strings_(std::move(args)) {
  for (std::string &s : strings_)
    pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

std::string read_file(const std::string &path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_dirs(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(fs_path(path), ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(fs_path(path), ec))
    names.push_back(utf8_path(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool under_emulator() { return std::getenv("VEX_TEST_EMULATOR") != nullptr; }

std::string without_emulator_lines(const std::string &text) {
  if (!under_emulator())
    return text;
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("qemu: uncaught target signal ", 0) != 0)
      kept += line + (in.eof() ? "" : "\n");
  }
  return kept;
}

} // namespace vex_test
