// SPDX-License-Identifier: MIT
#pragma once
// The programs' end-to-end test fixture: a toolchain installation laid out
// in a temporary folder, the fake tool that records what it was given, and a
// runner that starts a program there and reads the record back.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/driver/driver_common.h"

namespace vex_test {

struct Personality {
  const char *program; // installed name
  const char *tool;    // the tool it runs
  const char *built;   // the program in the build folder
};
const Personality kAr{"vex-ar", "ar", VEX_AR_PATH};
const Personality kNm{"vex-nm", "nm", VEX_NM_PATH};
const Personality kRanlib{"vex-ranlib", "ranlib", VEX_RANLIB_PATH};

inline std::string qualified(const Personality &p) { return kTarget + "-" + p.tool; }

// The build tree whose programs the tests run and install: the one named by
// VEX_PROGRAMS_BUILD_DIR in the environment, when set, so that one build of
// the tests checks the programs of another build of the same sources (CI
// runs them against the musl and the glibc programs); this build otherwise.
inline const char *programs_build_dir() {
  const char *dir = std::getenv("VEX_PROGRAMS_BUILD_DIR");
  return dir && *dir ? dir : VEX_BUILD_DIR;
}

// The program of `p` in that build tree.
inline std::string built_program(const Personality &p) {
  const char *dir = std::getenv("VEX_PROGRAMS_BUILD_DIR");
  if (dir && *dir)
    return std::string(dir) + "/driver/" + p.program;
  return p.built;
}

inline std::string real_path(const std::string &path) {
  char buf[PATH_MAX];
  EXPECT_NE(realpath(path.c_str(), buf), nullptr) << path;
  return buf;
}

// Hard-links `from` to `to`, or copies it when the two are on different
// file systems.
inline void place_file(const std::string &from, const std::string &to) {
  if (link(from.c_str(), to.c_str()) == 0)
    return;
  ASSERT_EQ(errno, EXDEV) << to << ": " << std::strerror(errno);
  write_file(to, read_file(from), 0755);
}

// What the fake tool recorded, and how the program ended.
struct Outcome : FakeRecord {
  ChildResult result;
  int exit_code() const { return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1; }
};

struct Invocation {
  std::string exe;               // the file to start
  std::vector<std::string> argv; // element 0 included
  std::vector<std::string> env;  // the whole environment
  std::string cwd;               // working directory
  std::string input;             // file given as standard input, or none
  bool core_dumps = false;       // allow core files (RLIMIT_CORE)
};

// What the fake tool recorded in `record`; tool_ran is false when it wrote
// nothing.
inline Outcome read_record(const std::string &record) {
  Outcome o;
  static_cast<FakeRecord &>(o) = read_fake_record(record);
  return o;
}

inline Outcome run(const Invocation &call, const std::string &record) {
  unlink(record.c_str());
  Args argv(call.argv), envp(call.env);

  Outcome o;
  o.result = run_in_child([&] {
    if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0)
      _exit(126);
    rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = call.core_dumps ? core.rlim_max : 0;
    setrlimit(RLIMIT_CORE, &core);
    if (!call.input.empty()) {
      int fd = open(call.input.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) != 0)
        _exit(126);
      close(fd);
    }
    // The program starts with exactly descriptors 0, 1 and 2, so that any
    // other descriptor the tool sees came from the program.
    closefrom(3);
    execve(call.exe.c_str(), argv.get(), envp.get());
    _exit(127);
  });

  Outcome recorded = read_record(record);
  recorded.result = o.result;
  return recorded;
}

// A toolchain installation in a temporary folder, laid out as the configured
// directories lie relative to each other:
//   bin/                      the programs
//   lib/vex/TARGET/VERSION/   (empty; the first tool directory climbs out of it)
//   TARGET/bin/               ar, nm and ranlib
//   libexec/vex/TARGET/VERSION/PLUGIN
class Layout {
public:
  enum Contents { kPrograms, kFull };

  explicit Layout(Contents contents = kFull)
      : root_(real_path(tmp_.path())), lib_(relative_to_bin(CONFIG_LIBDIR)),
        libexec_(relative_to_bin(CONFIG_LIBEXECDIR)) {
    make_dirs(bin());
    make_dirs(root_ + "/" + lib_.rest + kTarget + "/" + kVersion);
    make_dirs(tool_bin());
    make_dirs(libexec());
    for (const Personality *p : {&kAr, &kNm, &kRanlib})
      place_file(built_program(*p), program(*p));
    if (contents == kPrograms)
      return;
    for (const Personality *p : {&kAr, &kNm, &kRanlib})
      add_tool(tool_bin(), p->tool);
    add_plugin(libexec());
  }

  const std::string &root() const { return root_; }
  std::string bin() const { return root_ + "/" + lib_.bin_rest; }
  std::string tool_bin() const { return root_ + "/" + kTarget + "/bin/"; }
  std::string libexec() const {
    return root_ + "/" + libexec_.rest + kTarget + "/" + kVersion + "/";
  }
  std::string program(const Personality &p) const { return bin() + p.program; }
  std::string record() const { return root_ + "/record"; }

  // The two tool directories exactly as the programs spell them.
  std::string tool_bin_searched() const {
    return bin() + lib_.ups + lib_.rest + kTarget + "/" + kVersion + "/../../../../" + kTarget +
           "/bin/";
  }
  std::string libexec_searched() const {
    return bin() + libexec_.ups + libexec_.rest + kTarget + "/" + kVersion + "/";
  }

  // The vector the fake tool records when the tools and the plug-in are
  // where a full layout puts them.
  std::vector<std::string> expected(const Personality &p,
                                    const std::vector<std::string> &user_args) const {
    std::vector<std::string> v{tool_bin_searched() + p.tool, "--plugin",
                               libexec_searched() + kPlugin};
    v.insert(v.end(), user_args.begin(), user_args.end());
    return v;
  }

  void add_tool(const std::string &dir, const std::string &name) const {
    place_file(VEX_FAKE_TOOL, dir + (dir.back() == '/' ? "" : "/") + name);
  }
  void add_plugin(const std::string &dir) const {
    write_file(dir + (dir.back() == '/' ? "" : "/") + kPlugin, "not loaded by the fake tool\n");
  }

  std::vector<std::string> base_env() const {
    return {"PATH=/usr/bin:/bin", "VEX_FAKE_RECORD=" + record()};
  }

  // Runs the program of `p` from this layout by its full path.
  Outcome run_program(const Personality &p, const std::vector<std::string> &args,
                      std::vector<std::string> extra_env = {}) const {
    Invocation call;
    call.exe = program(p);
    call.argv = {call.exe};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.env = with_env(base_env(), extra_env);
    call.cwd = root_;
    return run(call, record());
  }

private:
  TempDir tmp_;
  std::string root_;
  Relative lib_;
  Relative libexec_;
};

} // namespace vex_test
