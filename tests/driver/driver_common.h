// SPDX-License-Identifier: MIT
#pragma once
// What the programs' end-to-end tests share on every host: the configured
// names, where the configured directories lie relative to the bin
// directory, environments, and what the fake tool recorded.

#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace vex_test {

const std::string kTarget = CONFIG_TARGET;
const std::string kVersion = CONFIG_VERSION;
const std::string kUsage = "Usage: vex-ar [-B prefix] ar arguments ...\n";
const std::string kPlugin = CONFIG_PLUGIN;

// Components of a directory, each with the run of "/" that ends it.
inline std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != '/')
      ++j;
    while (j < path.size() && path[j] == '/')
      ++j;
    parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Where a configured directory sits relative to the configured bin
// directory: the "../" steps out of the bin directory, and the rest of the
// directory after the part the two share.
struct Relative {
  std::string bin_rest; // the bin directory after the shared part
  std::string ups;      // one "../" per component of bin_rest
  std::string rest;     // the directory after the shared part
};

inline Relative relative_to_bin(const std::string &dir) {
  std::vector<std::string> bin = components(CONFIG_BINDIR);
  std::vector<std::string> other = components(dir);
  size_t common = 0;
  while (common < bin.size() && common < other.size() && bin[common] == other[common])
    ++common;
  Relative r;
  for (size_t i = common; i < bin.size(); ++i) {
    r.bin_rest += bin[i];
    r.ups += "../";
  }
  for (size_t i = common; i < other.size(); ++i)
    r.rest += other[i];
  return r;
}

// `env` with each entry of `extra` replacing the entry of the same name, or
// added at the end.
inline std::vector<std::string> with_env(std::vector<std::string> env,
                                         const std::vector<std::string> &extra) {
  for (const std::string &entry : extra) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string &old : env)
      if (old.rfind(name, 0) == 0) {
        old = entry;
        replaced = true;
      }
    if (!replaced)
      env.push_back(entry);
  }
  return env;
}

// What the fake tool (fake_tool.cc) recorded in its VEX_FAKE_RECORD file:
// one entry per argument, environment entry and open descriptor, each a kind
// ("arg:", "env:", "fd:"), its text and a NUL byte.
struct FakeRecord {
  bool tool_ran = false; // false when the tool wrote no record
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<int> fds;
};

inline FakeRecord read_fake_record(const std::string &record) {
  FakeRecord r;
  if (!exists(record))
    return r;
  r.tool_ran = true;
  std::string data = read_file(record);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos)
      end = data.size();
    std::string item = data.substr(pos, end - pos);
    pos = end + 1;
    if (item.rfind("arg:", 0) == 0)
      r.args.push_back(item.substr(4));
    else if (item.rfind("env:", 0) == 0)
      r.env.push_back(item.substr(4));
    else if (item.rfind("fd:", 0) == 0)
      r.fds.push_back(std::stoi(item.substr(3)));
  }
  return r;
}

} // namespace vex_test
