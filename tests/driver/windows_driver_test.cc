// SPDX-License-Identifier: MIT
// The programs end to end on Windows. Each test lays out a toolchain
// installation under a folder whose name has a space and letters beyond
// ASCII (the programs and the fake tool as ar.exe, nm.exe and ranlib.exe
// linked or copied into it, and a plug-in file), runs a program there with a
// chosen command line and environment, and reads back what the fake tool
// recorded. Messages end in CR LF, as the C runtime writes text there.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/driver/driver_common.h"

using namespace vex_test;

namespace {
using vex_test::PrintTo;

// A space, an accented letter and a letter outside the Latin alphabets.
const std::string kAwkwardFolder = "tool chain d\xc3\xa9v \xe6\x97\xa5";

struct Personality {
  const char *program;
  const char *tool;
};
const Personality kAr{"vex-ar", "ar"};
const Personality kNm{"vex-nm", "nm"};
const Personality kRanlib{"vex-ranlib", "ranlib"};

std::string exe(const std::string &name) { return name + ".exe"; }
std::string qualified(const Personality &p) { return exe(kTarget + "-" + p.tool); }

// Text as the programs write it: every line ends in CR LF.
std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

std::string backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The folder of this test program. The built programs are found from it:
// the build passes their paths as the build machine spells them, which a
// Windows program cannot open.
std::string own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) >=
         path.size())
    path.resize(path.size() * 2);
  path.resize(length);
  std::string utf8 = utf8_path(path);
  return utf8.substr(0, utf8.rfind('\\') + 1);
}

std::string built_program(const Personality &p) {
  return own_folder() + backslashes(VEX_PROGRAMS_FROM_TESTS) + exe(p.program);
}
std::string fake_tool() { return own_folder() + "vex_fake_tool.exe"; }

// The path as the programs see their own: the file's final path, links
// resolved, without the "\\?\" in front.
std::string final_path(const std::string &path) {
  HANDLE file = CreateFileW(fs_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  std::wstring wide(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, wide.data(), static_cast<DWORD>(wide.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  wide.resize(length);
  if (wide.rfind(L"\\\\?\\", 0) == 0)
    wide.erase(0, 4);
  return utf8_path(wide);
}

// The full path the system makes of `path` (GetFullPathNameW): what the
// tool is handed for the tool and the plug-in the programs found.
std::string full_path(const std::string &path) {
  std::wstring wide = fs_path(path).native();
  std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  full.resize(
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
  return utf8_path(full);
}

// Copies `from` to `to`. Not a hard link: every link of a program is one
// file to Wine, so one test's clean-up, deleting its link while a test
// running beside it starts another, could make that start fail.
void place_file(const std::string &from, const std::string &to) {
  ASSERT_TRUE(CopyFileW(fs_path(from).c_str(), fs_path(to).c_str(), TRUE))
      << from << " -> " << to << ": " << GetLastError();
}

struct Outcome {
  ChildResult result;
  FakeRecord record;
};

// A toolchain installation, laid out as the configured directories lie
// relative to each other, under kAwkwardFolder in a temporary folder:
//   bin\                        the programs
//   lib\vex\TARGET\VERSION\     (empty; the first tool directory climbs out of it)
//   TARGET\bin\                 ar.exe, nm.exe and ranlib.exe
//   libexec\vex\TARGET\VERSION\ the plug-in
class Layout {
public:
  enum Contents { kPrograms, kFull };

  // `deeper` names more folders between kAwkwardFolder and the layout.
  explicit Layout(Contents contents = kFull, const std::string &deeper = "")
      : root_(final_path(tmp_.path()) + "\\" + kAwkwardFolder + deeper),
        lib_(relative_to_bin(CONFIG_LIBDIR)), libexec_(relative_to_bin(CONFIG_LIBEXECDIR)) {
    make_dirs(bin());
    make_dirs(root_ + "\\" + backslashes(lib_.rest) + kTarget + "\\" + kVersion);
    make_dirs(tool_bin());
    make_dirs(libexec());
    for (const Personality *p : {&kAr, &kNm, &kRanlib})
      place_file(built_program(*p), program(*p));
    if (contents == kPrograms)
      return;
    for (const Personality *p : {&kAr, &kNm, &kRanlib})
      add_tool(tool_bin(), exe(p->tool));
    add_plugin(libexec());
  }

  const std::string &root() const { return root_; }
  std::string bin() const { return root_ + "\\" + backslashes(lib_.bin_rest); }
  std::string tool_bin() const { return root_ + "\\" + kTarget + "\\bin\\"; }
  std::string libexec() const {
    return root_ + "\\" + backslashes(libexec_.rest) + kTarget + "\\" + kVersion + "\\";
  }
  std::string program(const Personality &p) const { return bin() + exe(p.program); }
  std::string record() const { return root_ + "\\record"; }

  // The two tool directories exactly as the programs spell them: their own
  // folder as the system gives it, then the configured steps, with "/".
  std::string tool_bin_searched() const {
    return bin() + lib_.ups + lib_.rest + kTarget + "/" + kVersion + "/../../../../" + kTarget +
           "/bin/";
  }
  std::string libexec_searched() const {
    return bin() + libexec_.ups + libexec_.rest + kTarget + "/" + kVersion + "/";
  }

  // The vector the fake tool records when the tools and the plug-in are
  // where a full layout puts them: their full paths, without the steps of
  // the paths they were found by.
  std::vector<std::string> expected(const Personality &p,
                                    const std::vector<std::string> &user_args) const {
    std::vector<std::string> v{full_path(tool_bin_searched() + exe(p.tool)), "--plugin",
                               full_path(libexec_searched() + kPlugin)};
    v.insert(v.end(), user_args.begin(), user_args.end());
    return v;
  }

  // `dir` ends in a separator.
  void add_tool(const std::string &dir, const std::string &name) const {
    place_file(fake_tool(), dir + name);
  }
  void add_plugin(const std::string &dir) const {
    write_file(dir + kPlugin, "not loaded by the fake tool\n");
  }

  std::vector<std::string> base_env() const {
    return {"PATH=C:\\windows\\system32;C:\\windows", "SystemRoot=C:\\windows",
            "VEX_FAKE_RECORD=" + record()};
  }

  // Starts the file `file` with `argv` (argv[0] included), base_env() and
  // `extra_env`, and reads back the record.
  Outcome run(const std::string &file, const std::vector<std::string> &argv,
              const std::vector<std::string> &extra_env = {}, const std::string &input = "") const {
    DeleteFileW(fs_path(record()).c_str());
    std::vector<std::string> env = with_env(base_env(), extra_env);
    Outcome o;
    o.result = run_program_file(file, argv, &env, input);
    o.record = read_fake_record(record());
    return o;
  }

  // Runs the program of `p` from this layout by its full path.
  Outcome run_program_of(const Personality &p, const std::vector<std::string> &args,
                         const std::vector<std::string> &extra_env = {}) const {
    std::vector<std::string> argv{program(p)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(program(p), argv, extra_env);
  }

private:
  TempDir tmp_;
  std::string root_;
  Relative lib_;
  Relative libexec_;
};

// A folder outside the layout, under kAwkwardFolder, that holds ar.exe and
// the plug-in, for "-B" to name. path() has no separator at its end.
class PrefixFolder {
public:
  explicit PrefixFolder(const Layout &l) : dir_(final_path(tmp_.path()) + "\\" + kAwkwardFolder) {
    make_dirs(dir_);
    l.add_tool(dir_ + "\\", "ar.exe");
    l.add_plugin(dir_ + "\\");
  }
  const std::string &path() const { return dir_; }

private:
  TempDir tmp_;
  std::string dir_;
};

class WindowsDriverTest : public HygieneTest {};

// --- Arguments ---------------------------------------------------------------

struct VectorCase {
  const char *name = "";
  const Personality *p = &kAr;
  std::vector<std::string> args = {};
  std::vector<std::string> user_args = {}; // what follows the plug-in's path
};

class Arguments : public HygieneTest, public ::testing::WithParamInterface<VectorCase> {};

// Through two command lines, the wrapper's and the tool's, every argument
// arrives exactly as given.
TEST_P(Arguments, ReachTheToolExactly) {
  const VectorCase &c = GetParam();
  Layout l;
  Outcome o = l.run_program_of(*c.p, c.args);
  EXPECT_TRUE(o.result.exited(0)) << o.result.status << ": " << o.result.err;
  EXPECT_EQ(o.result.err, "");
  ASSERT_TRUE(o.record.tool_ran);
  EXPECT_EQ(o.record.args, l.expected(*c.p, c.user_args));
}

const VectorCase kVectorCases[] = {
    {.name = "ArFirstArgumentGetsDash",
     .args = {"rcs", "lib.a", "x.o"},
     .user_args = {"-rcs", "lib.a", "x.o"}},
    {.name = "NonAscii",
     .args = {"t", "biblioth\xc3\xa8que.a", "\xe6\x97\xa5\xe6\x9c\xac.o", "a\xf0\x9f\x94\xa7z"},
     .user_args = {"-t", "biblioth\xc3\xa8que.a", "\xe6\x97\xa5\xe6\x9c\xac.o",
                   "a\xf0\x9f\x94\xa7z"}},
    {.name = "Spaces",
     .p = &kNm,
     .args = {"my lib.a", " lead", "trail "},
     .user_args = {"my lib.a", " lead", "trail "}},
    {.name = "QuotesAndBackslashes",
     .p = &kRanlib,
     .args = {"a\"b", "C:\\dir with space\\", "two\\\\", "q\\\"", "\"", "tab\there"},
     .user_args = {"a\"b", "C:\\dir with space\\", "two\\\\", "q\\\"", "\"", "tab\there"}},
    {.name = "EmptyArguments", .p = &kNm, .args = {"", "x", ""}, .user_args = {"", "x", ""}},
    {.name = "ArEmptyFirstBecomesDash", .args = {""}, .user_args = {"-"}},
    {.name = "ArResponseFileFirstKept", .args = {"@all.txt"}, .user_args = {"@all.txt"}},
    {.name = "ArResponseFileLaterKept",
     .args = {"rcs", "lib.a", "@objs.txt"},
     .user_args = {"-rcs", "lib.a", "@objs.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, ::testing::ValuesIn(kVectorCases), case_name);

// --- The tool's outcome ------------------------------------------------------

class ExitCode : public HygieneTest, public ::testing::WithParamInterface<std::uint32_t> {};

// All 32 bits: codes above 255 too, and those with one of the top bits set.
TEST_P(ExitCode, PassedThroughWhole) {
  Layout l;
  Outcome o = l.run_program_of(kNm, {"foo.o"}, {"VEX_FAKE_EXIT=" + std::to_string(GetParam())});
  EXPECT_TRUE(o.record.tool_ran);
  EXPECT_EQ(static_cast<std::uint32_t>(o.result.status), GetParam());
  EXPECT_EQ(o.result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCode,
                         ::testing::Values(0u, 3u, 255u, 256u, 0x12345678u, 0x7FFFFFFFu,
                                           0x80000001u, 0x40000000u));

class Exception : public HygieneTest, public ::testing::WithParamInterface<std::uint32_t> {};

// A tool that dies of an exception is reported as a tool killed by a signal
// is on POSIX hosts: one line naming the code, and exit status 1.
TEST_P(Exception, OneLineAndStatusOne) {
  Layout l;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(GetParam()));
  Outcome o = l.run_program_of(kAr, {"t"}, {std::string("VEX_FAKE_EXCEPTION=") + code});
  EXPECT_TRUE(o.record.tool_ran);
  EXPECT_TRUE(o.result.exited(1)) << o.result.status;
  EXPECT_EQ(o.result.err,
            crlf(l.tool_bin_searched() + "ar.exe terminated with exception " + code + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Codes, Exception,
                         ::testing::Values(0xC0000005u, 0xC00000FDu, 0xC0000409u, 0xE06D7363u));

// --- Failures ------------------------------------------------------------------

enum class Missing { kPlugin, kTool };

struct FailureCase {
  const char *name;
  const Personality *p;
  Missing what;
};

class Failure : public HygieneTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, MessageAndStatusOne) {
  const FailureCase &c = GetParam();
  Layout l(Layout::kPrograms);
  if (c.what == Missing::kPlugin)
    l.add_tool(l.tool_bin(), exe(c.p->tool));
  else
    l.add_plugin(l.libexec());
  Outcome o = l.run_program_of(*c.p, {"x"});
  std::string expected = c.what == Missing::kPlugin
                             ? ": Cannot find plugin '" + kPlugin + "'\n"
                             : ": Cannot find binary '" + qualified(*c.p) + "'\n";
  EXPECT_TRUE(o.result.exited(1)) << o.result.status;
  EXPECT_EQ(o.result.err, crlf(l.program(*c.p) + expected));
  EXPECT_EQ(o.result.out, "");
  EXPECT_FALSE(o.record.tool_ran);
}

const FailureCase kFailureCases[] = {
    {"ArNoPlugin", &kAr, Missing::kPlugin},
    {"NmNoPlugin", &kNm, Missing::kPlugin},
    {"RanlibNoPlugin", &kRanlib, Missing::kPlugin},
    {"ArNoTool", &kAr, Missing::kTool},
    {"NmNoTool", &kNm, Missing::kTool},
    {"RanlibNoTool", &kRanlib, Missing::kTool},
};

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(kFailureCases), case_name);

// A tool file the system refuses to start is reported with the call that
// failed, and no shell is asked to try it.
class NotAProgram : public HygieneTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NotAProgram, IsReportedWithTheCall) {
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  write_file(l.tool_bin() + "ar.exe", GetParam());
  Outcome o = l.run_program_of(kAr, {"t"});
  EXPECT_TRUE(o.result.exited(1)) << o.result.status;
  EXPECT_EQ(o.result.err,
            crlf("Error running " + l.tool_bin_searched() + "ar.exe: CreateProcessW\n"));
  EXPECT_EQ(o.result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Files, NotAProgram, ::testing::Values("", "@echo off\r\nexit 0\r\n"));

TEST_F(WindowsDriverTest, UsageWhenOptionHasNoDirectory) {
  Layout l(Layout::kPrograms);
  Outcome o = l.run_program_of(kRanlib, {"lib.a", "-B"});
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, crlf(kUsage));
}

// --- Where the tool is looked for ----------------------------------------------

struct PrefixCase {
  const char *name = "";
  bool joined = false;       // "-Bdir", else "-B" "dir"
  const char *ending = "";   // what the directory is given with at its end
  bool forward = false;      // written with "/" instead of backslashes
  const char *found_at = ""; // between the directory and the file found
};

class PrefixOption : public HygieneTest, public ::testing::WithParamInterface<PrefixCase> {};

// A Windows path, with its drive letter and backslashes, comes before the
// installation's directories.
TEST_P(PrefixOption, WithAWindowsPathIsSearchedFirst) {
  const PrefixCase &c = GetParam();
  Layout l;
  PrefixFolder extra(l);
  const std::string &dir = extra.path();
  ASSERT_EQ(dir[1], ':');
  std::string given = (c.forward ? forward_slashes(dir) : dir) + c.ending;
  std::vector<std::string> args = c.joined ? std::vector<std::string>{"-B" + given, "t"}
                                           : std::vector<std::string>{"-B", given, "t"};
  Outcome o = l.run_program_of(kAr, args);
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  std::string at = given.substr(0, given.size() - std::strlen(c.ending)) + c.found_at;
  EXPECT_EQ(o.record.args, (std::vector<std::string>{full_path(at + "ar.exe"), "--plugin",
                                                     full_path(at + kPlugin), "-t"}));
  EXPECT_EQ(o.record.args[0], dir + "\\ar.exe");
}

const PrefixCase kPrefixCases[] = {
    {.name = "Joined", .joined = true, .found_at = "/"},
    {.name = "JoinedWithBackslash", .joined = true, .ending = "\\", .found_at = "\\"},
    {.name = "Separate", .found_at = "/"},
    {.name = "SeparateWithBackslash", .ending = "\\", .found_at = "\\"},
    {.name = "ForwardSlashes", .ending = "/", .forward = true, .found_at = "/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrefixOption, ::testing::ValuesIn(kPrefixCases), case_name);

// The working directory of this test program while it lives: programs it
// starts inherit it, and a folder that is someone's working directory
// cannot be removed, so it goes back before the folder does.
class ScopedWorkingDirectory {
public:
  explicit ScopedWorkingDirectory(const std::string &dir) {
    saved_.resize(GetCurrentDirectoryW(0, nullptr));
    saved_.resize(GetCurrentDirectoryW(static_cast<DWORD>(saved_.size()), saved_.data()));
    EXPECT_TRUE(SetCurrentDirectoryW(fs_path(dir).c_str())) << dir;
  }
  ~ScopedWorkingDirectory() { SetCurrentDirectoryW(saved_.c_str()); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
  ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
  std::wstring saved_;
};

// A bare drive letter names the drive's current folder: "-BZ:" finds
// "Z:ar.exe" there, not in the drive's root, and the trace names what it
// found so.
TEST_F(WindowsDriverTest, BareDriveLetterIsTheDrivesCurrentFolder) {
  Layout l;
  PrefixFolder extra(l);
  const std::string &dir = extra.path();
  std::string drive = dir.substr(0, 2);
  ASSERT_EQ(drive[1], ':');
  ScopedWorkingDirectory in(dir);
  const std::vector<std::string> joined_and_separate[] = {{"-B" + drive, "t"}, {"-B", drive, "t"}};
  for (const std::vector<std::string> &args : joined_and_separate) {
    Outcome o = l.run_program_of(kAr, args, {"VEX_TRACE=1"});
    ASSERT_TRUE(o.record.tool_ran) << o.result.err;
    std::vector<std::string> expected{dir + "\\ar.exe", "--plugin", dir + "\\" + kPlugin, "-t"};
    EXPECT_EQ(o.record.args, expected);
    for (const std::string &found : {drive + kPlugin, drive + "ar.exe"})
      EXPECT_NE(o.result.err.find(crlf("  - found: " + found + "\n")), std::string::npos)
          << o.result.err;
  }
}

// Not among the installation's directories: the target-qualified name with
// its ".exe", along "PATH" split on ";". An entry in double quotes is taken
// without them, and a ";" inside them does not split it, as cmd.exe reads
// "PATH".
struct PathCase {
  const char *name = "";
  const char *folder_start = ""; // what the tool's folder is named with before kAwkwardFolder
  bool quoted = false;           // the folder's entry in double quotes
};

class ToolAlongPath : public HygieneTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ToolAlongPath, IsFoundByItsQualifiedName) {
  const PathCase &c = GetParam();
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  TempDir other;
  std::string dir = final_path(other.path()) + "\\" + c.folder_start + kAwkwardFolder;
  make_dirs(dir);
  l.add_tool(dir + "\\", qualified(kAr));
  std::string entry = c.quoted ? "\"" + dir + "\"" : dir;
  Outcome o = l.run_program_of(kAr, {"rcs", "lib.a"},
                               {"PATH=C:\\nonexistent;" + entry + ";C:\\windows"});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_EQ(o.record.args,
            (std::vector<std::string>{dir + "\\" + qualified(kAr), "--plugin",
                                      full_path(l.libexec_searched() + kPlugin), "-rcs", "lib.a"}));
}

const PathCase kPathCases[] = {
    {.name = "Plain"},
    {.name = "QuotedWithSemicolon", .folder_start = "semi;colon ", .quoted = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToolAlongPath, ::testing::ValuesIn(kPathCases), case_name);

// A directory in the verbatim form "\\?\C:\dir", in which "/" separates
// nothing, gets a backslash, as a "-B" directory and as a "PATH" entry.
TEST_F(WindowsDriverTest, VerbatimDirectoryGetsABackslash) {
  Layout l;
  PrefixFolder extra(l);
  const std::string &dir = extra.path();
  l.add_tool(dir + "\\", qualified(kNm));
  std::string verbatim = "\\\\?\\" + dir;
  Outcome o = l.run_program_of(kAr, {"-B", verbatim, "t"});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_EQ(o.record.args, (std::vector<std::string>{verbatim + "\\ar.exe", "--plugin",
                                                     verbatim + "\\" + kPlugin, "-t"}));

  Layout without_nm(Layout::kPrograms);
  without_nm.add_plugin(without_nm.libexec());
  o = without_nm.run_program_of(kNm, {"x.o"}, {"PATH=" + verbatim});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_EQ(o.record.args.at(0), verbatim + "\\" + qualified(kNm));
}

// An installation whose tool's real path fits within MAX_PATH, though the
// path it is found by, with its "../" steps, does not: the tool starts, and
// gets the plug-in by a path the system can open. The messages keep the
// path as found.
TEST_F(WindowsDriverTest, InstallationNearMaxPathRuns) {
  std::string base = final_path(TempDir().path()) + "\\" + kAwkwardFolder;
  std::size_t units = std::wstring(fs_path(base).native()).size();
  ASSERT_LT(units, 150u) << base;
  Layout l(Layout::kFull, "\\" + std::string(185 - units - 1, 'p'));
  ASSERT_GT(fs_path(l.tool_bin_searched() + "ar.exe").native().size(), 260u);
  ASSERT_LT(fs_path(l.tool_bin() + "ar.exe").native().size(), 230u);
  Outcome o = l.run_program_of(kAr, {"t"});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_EQ(o.record.args, (std::vector<std::string>{l.tool_bin() + "ar.exe", "--plugin",
                                                     l.libexec() + kPlugin, "-t"}));
  o = l.run_program_of(kAr, {"t"}, {"VEX_FAKE_EXCEPTION=0xC0000005"});
  EXPECT_EQ(o.result.err,
            crlf(l.tool_bin_searched() + "ar.exe terminated with exception 0xC0000005\n"));
}

// The installation is worked out from the program's own file, whatever name
// it was started by; the messages name it as it was started.
TEST_F(WindowsDriverTest, ItsOwnFileNotTheNameItWasGiven) {
  Layout l;
  for (const char *name : {"vex-ar", "anything at all"}) {
    Outcome o = l.run(l.program(kAr), {name, "t"});
    ASSERT_TRUE(o.record.tool_ran) << name << ": " << o.result.err;
    EXPECT_EQ(o.record.args, l.expected(kAr, {"-t"})) << name;
  }
  Layout empty(Layout::kPrograms);
  Outcome o = empty.run(empty.program(kAr), {"anything at all", "t"});
  EXPECT_EQ(o.result.err, crlf("anything at all: Cannot find plugin '" + kPlugin + "'\n"));
}

// VEX_EXEC_PREFIX names the installation, joined directly to "vex-nm.exe".
TEST_F(WindowsDriverTest, ExecPrefixNamesTheInstallation) {
  Layout installed;
  Layout elsewhere(Layout::kPrograms);
  std::vector<std::string> env = {"VEX_FAKE_RECORD=" + installed.record(),
                                  "VEX_EXEC_PREFIX=" + installed.bin()};
  Outcome o = elsewhere.run(elsewhere.program(kNm), {elsewhere.program(kNm), "foo.o"}, env);
  o.record = read_fake_record(installed.record());
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_EQ(o.record.args, installed.expected(kNm, {"foo.o"}));
}

// --- What the tool inherits --------------------------------------------------------

TEST_F(WindowsDriverTest, EnvironmentWithNonAsciiTextReachesTheTool) {
  Layout l;
  std::string entry = "VEX_TEST_TEXT=d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac";
  Outcome o = l.run_program_of(kAr, {"t"}, {entry});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  EXPECT_NE(std::find(o.record.env.begin(), o.record.env.end(), entry), o.record.env.end());
}

TEST_F(WindowsDriverTest, StandardStreamsPassedThrough) {
  Layout l;
  Outcome o = l.run(l.program(kRanlib), {l.program(kRanlib)}, {"VEX_FAKE_ECHO=1"},
                    "first line\nsecond line\n");
  EXPECT_TRUE(o.result.exited(0)) << o.result.status;
  EXPECT_EQ(o.result.out, "first line\nsecond line\n");
  EXPECT_EQ(o.result.err, "fake tool on stderr\n");
}

// The trace shows the host's list separator.
TEST_F(WindowsDriverTest, TraceSplitsOnSemicolons) {
  Layout l;
  Outcome o = l.run_program_of(kAr, {"t"}, {"VEX_TRACE=1"});
  ASSERT_TRUE(o.record.tool_ran) << o.result.err;
  std::string tool_bin = l.tool_bin_searched();
  EXPECT_EQ(o.result.err.rfind(
                crlf("Convert string '" + tool_bin.substr(0, tool_bin.size() - 1) +
                     "' into prefixes, separator = ';'\n  - add prefix: " + tool_bin + "\n"),
                0),
            0u)
      << o.result.err;
  EXPECT_NE(o.result.err.find(crlf("Convert string 'C:\\windows\\system32;C:\\windows' into "
                                   "prefixes, separator = ';'\n")),
            std::string::npos)
      << o.result.err;
}

} // namespace
