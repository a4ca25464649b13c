// SPDX-License-Identifier: MIT
// End-to-end tests of vex-ar, vex-nm and vex-ranlib. Each test lays out a
// toolchain installation in a temporary folder (the programs hard-linked into
// its bin directory, the fake tool as ar, nm and ranlib, and a plug-in file),
// runs a program there as a child with a chosen argument vector, environment
// and working directory, and reads back what the fake tool recorded.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/term_state.h"
#include "tests/driver/driver_fixture.h"

using namespace vex_test;

namespace {
using vex_test::PrintTo;

class DriverTest : public HygieneTest {};

// --- The tool's argument vector ---------------------------------------------

struct VectorCase {
  const char *name = "";
  const Personality *p = &kAr;             // the program run
  std::vector<std::string> args = {};      // given to the program
  std::vector<std::string> user_args = {}; // what follows the plug-in's path
};

class ArgumentVector : public HygieneTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(ArgumentVector, ReachesTheToolAfterThePlugin) {
  const VectorCase &c = GetParam();
  Layout l;
  Outcome o = l.run_program(*c.p, c.args);
  EXPECT_TRUE(o.result.exited(0)) << o.result.err;
  EXPECT_EQ(o.result.err, "");
  ASSERT_TRUE(o.tool_ran);
  EXPECT_EQ(o.args, l.expected(*c.p, c.user_args));
}

const VectorCase kVectorCases[] = {
    {.name = "ArNoArguments"},
    {.name = "NmNoArguments", .p = &kNm},
    {.name = "RanlibNoArguments", .p = &kRanlib},
    {.name = "ArFirstArgumentGetsDash",
     .args = {"rcs", "lib.a", "x.o"},
     .user_args = {"-rcs", "lib.a", "x.o"}},
    {.name = "ArDashKept", .args = {"-x", "lib.a"}, .user_args = {"-x", "lib.a"}},
    {.name = "ArEmptyFirstBecomesDash", .args = {""}, .user_args = {"-"}},
    {.name = "ArOnlyFirstGetsDash", .args = {"t", "", "x"}, .user_args = {"-t", "", "x"}},
    {.name = "ArResponseFileFirstKept", .args = {"@all.txt"}, .user_args = {"@all.txt"}},
    {.name = "ArResponseFileAfterOptionKept",
     .args = {"-B", "/nonexistent", "@all.txt", "x.o"},
     .user_args = {"@all.txt", "x.o"}},
    {.name = "ArResponseFileLaterKept",
     .args = {"rcs", "lib.a", "@objs.txt"},
     .user_args = {"-rcs", "lib.a", "@objs.txt"}},
    {.name = "NmUnchanged", .p = &kNm, .args = {"foo.o"}, .user_args = {"foo.o"}},
    {.name = "NmEmptyFirstUnchanged", .p = &kNm, .args = {"", "foo.o"}, .user_args = {"", "foo.o"}},
    {.name = "RanlibUnchanged", .p = &kRanlib, .args = {"lib.a"}, .user_args = {"lib.a"}},
    {.name = "SeparateOptionRemoved",
     .args = {"-B", "/nonexistent", "rcs", "lib.a"},
     .user_args = {"-rcs", "lib.a"}},
    {.name = "JoinedOptionRemoved", .args = {"-B/nonexistent", "rcs"}, .user_args = {"-rcs"}},
    {.name = "OptionAfterArguments",
     .args = {"rcs", "lib.a", "-B/nonexistent", "x.o"},
     .user_args = {"-rcs", "lib.a", "x.o"}},
    {.name = "SecondOptionReachesTool",
     .args = {"-B", "/nonexistent", "-B", "/other", "t"},
     .user_args = {"-B", "/other", "t"}},
    {.name = "SecondJoinedOptionReachesTool",
     .p = &kNm,
     .args = {"-B/a", "-B/b", "foo.o"},
     .user_args = {"-B/b", "foo.o"}},
    {.name = "LastBAfterJoinedIsOrdinary", .args = {"-Bx", "-B"}, .user_args = {"-B"}},
    {.name = "SymbolicTakenAsOption",
     .p = &kNm,
     .args = {"foo.o", "-Bsymbolic"},
     .user_args = {"foo.o"}},
    {.name = "SeparateOptionTakesWhateverFollows",
     .args = {"-B", "rcs", "lib.a"},
     .user_args = {"-lib.a"}},
    {.name = "EmptyDirectory", .p = &kRanlib, .args = {"-B", "", "lib.a"}, .user_args = {"lib.a"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentVector, ::testing::ValuesIn(kVectorCases), case_name);

// A program started under a name that begins with "-B" takes its own name as
// the option; the next element becomes the name in its messages.
TEST_F(DriverTest, NameThatBeginsWithOptionIsTheOption) {
  Layout l;
  Invocation call;
  call.exe = l.program(kAr);
  call.argv = {"-B", "/nonexistent", "myname", "rcs"};
  call.env = l.base_env();
  // The name "-B" is found neither as a file nor along "PATH", so the
  // installation is worked out relative to the working directory.
  call.cwd = l.bin();
  Outcome o = run(call, l.record());
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  // The directories as written, without the program's own directory.
  std::string tool_dir = l.tool_bin_searched().substr(l.bin().size());
  std::string plugin_dir = l.libexec_searched().substr(l.bin().size());
  EXPECT_EQ(o.args,
            (std::vector<std::string>{tool_dir + "ar", "--plugin", plugin_dir + kPlugin, "-rcs"}));

  Layout empty(Layout::kPrograms);
  call.exe = empty.program(kAr);
  call.cwd = empty.bin();
  o = run(call, empty.record());
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, "myname: Cannot find plugin '" + kPlugin + "'\n");
}

// --- "-B" as the last argument ----------------------------------------------

struct UsageCase {
  const char *name;
  const Personality *p;
  std::vector<std::string> args;
};

class UsageText : public HygieneTest, public ::testing::WithParamInterface<UsageCase> {};

// In a layout without tools or plug-in: the usage comes before any lookup.
TEST_P(UsageText, WhenOptionHasNoDirectory) {
  const UsageCase &c = GetParam();
  Layout l(Layout::kPrograms);
  Outcome o = l.run_program(*c.p, c.args);
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, kUsage);
  EXPECT_EQ(o.result.out, "");
  EXPECT_FALSE(o.tool_ran);
}

const UsageCase kUsageCases[] = {
    {"ArAlone", &kAr, {"-B"}},
    {"ArAfterArguments", &kAr, {"rcs", "lib.a", "-B"}},
    {"NmAlone", &kNm, {"-B"}},
    {"RanlibAfterArgument", &kRanlib, {"lib.a", "-B"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsageText, ::testing::ValuesIn(kUsageCases), case_name);

// --- Lookup order -----------------------------------------------------------

struct PrefixCase {
  const char *name = "";
  bool joined = false;         // "-Bdir", else "-B" "dir"
  bool trailing_slash = false; // "dir/"
};

class PrefixOption : public HygieneTest, public ::testing::WithParamInterface<PrefixCase> {};

// The "-B" directory comes before the toolchain's directories for the
// plug-in and the tool, joined or separate, with or without its "/".
TEST_P(PrefixOption, IsSearchedFirst) {
  const PrefixCase &c = GetParam();
  Layout l;
  TempDir extra;
  std::string dir = real_path(extra.path());
  l.add_tool(dir, "ar");
  l.add_plugin(dir);
  std::string given = dir + (c.trailing_slash ? "/" : "");
  std::vector<std::string> args = c.joined ? std::vector<std::string>{"-B" + given, "t"}
                                           : std::vector<std::string>{"-B", given, "t"};
  Outcome o = l.run_program(kAr, args);
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{dir + "/ar", "--plugin", dir + "/" + kPlugin, "-t"}));
}

const PrefixCase kPrefixCases[] = {
    {.name = "Joined", .joined = true},
    {.name = "JoinedWithSlash", .joined = true, .trailing_slash = true},
    {.name = "Separate"},
    {.name = "SeparateWithSlash", .trailing_slash = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrefixOption, ::testing::ValuesIn(kPrefixCases), case_name);

TEST_F(DriverTest, PrefixWithOnlyThePluginKeepsTheInstalledTool) {
  Layout l;
  TempDir extra;
  std::string dir = real_path(extra.path());
  l.add_plugin(dir);
  Outcome o = l.run_program(kNm, {"-B", dir, "foo.o"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{l.tool_bin_searched() + "nm", "--plugin",
                                              dir + "/" + kPlugin, "foo.o"}));
}

TEST_F(DriverTest, PrefixHoldsTheTargetQualifiedName) {
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  TempDir extra;
  std::string dir = real_path(extra.path());
  l.add_tool(dir, qualified(kRanlib));
  Outcome o = l.run_program(kRanlib, {"-B" + dir, "lib.a"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{dir + "/" + qualified(kRanlib), "--plugin",
                                              l.libexec_searched() + kPlugin, "lib.a"}));
}

// The "-B" directory comes before "PATH" for the target-qualified name too,
// whether or not the trace is on (the list along "PATH" is made at
// different moments then).
TEST_F(DriverTest, PrefixBeforePathForTheTargetQualifiedName) {
  for (const char *trace : {"", "1"}) {
    Layout l(Layout::kPrograms);
    l.add_plugin(l.libexec());
    TempDir extra, along_path;
    std::string dir = real_path(extra.path());
    l.add_tool(dir, qualified(kRanlib));
    l.add_tool(along_path.path(), qualified(kRanlib));
    Outcome o = l.run_program(kRanlib, {"-B" + dir, "lib.a"},
                              {"PATH=" + along_path.path(), std::string("VEX_TRACE=") + trace});
    ASSERT_TRUE(o.tool_ran) << o.result.err;
    EXPECT_EQ(o.args, (std::vector<std::string>{dir + "/" + qualified(kRanlib), "--plugin",
                                                l.libexec_searched() + kPlugin, "lib.a"}))
        << "VEX_TRACE=" << trace;
  }
}

// The target's bin directory comes before the libexec directory.
TEST_F(DriverTest, TargetBinBeforeLibexec) {
  Layout l;
  l.add_tool(l.libexec(), "ar");
  l.add_plugin(l.tool_bin());
  Outcome o = l.run_program(kAr, {"t"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{l.tool_bin_searched() + "ar", "--plugin",
                                              l.tool_bin_searched() + kPlugin, "-t"}));
}

TEST_F(DriverTest, LibexecWhenTargetBinLacksTheTool) {
  Layout l(Layout::kPrograms);
  l.add_tool(l.libexec(), "nm");
  l.add_plugin(l.libexec());
  Outcome o = l.run_program(kNm, {});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{l.libexec_searched() + "nm", "--plugin",
                                              l.libexec_searched() + kPlugin}));
}

// Not among the toolchain's directories: the target-qualified name along
// "PATH". A plain "ar" along "PATH", or a directory of the qualified name,
// does not count.
TEST_F(DriverTest, TargetQualifiedNameAlongPath) {
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  TempDir first, second;
  l.add_tool(first.path(), "ar");
  make_dirs(first / qualified(kAr));
  l.add_tool(second.path(), qualified(kAr));
  Outcome o = l.run_program(kAr, {"rcs", "lib.a"},
                            {"PATH=" + first.path() + ":" + second.path() + "/:/usr/bin"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, (std::vector<std::string>{second.path() + "/" + qualified(kAr), "--plugin",
                                              l.libexec_searched() + kPlugin, "-rcs", "lib.a"}));
}

TEST_F(DriverTest, InstalledToolBeforePath) {
  Layout l;
  TempDir other;
  l.add_tool(other.path(), qualified(kAr));
  Outcome o = l.run_program(kAr, {"t"}, {"PATH=" + other.path()});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args[0], l.tool_bin_searched() + "ar");
}

TEST_F(DriverTest, UnsetPathFindsNoQualifiedTool) {
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  Invocation call;
  call.exe = l.program(kAr);
  call.argv = {call.exe, "t"};
  call.env = {"VEX_FAKE_RECORD=" + l.record()};
  Outcome o = run(call, l.record());
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, call.exe + ": Cannot find binary '" + qualified(kAr) + "'\n");
  EXPECT_FALSE(o.tool_ran);
}

// With an empty "-B" the bare names in the working directory are the first
// candidates, and the tool found there is the one that runs: an "ar" along
// "PATH" (which would exit 9) is not searched for again.
TEST_F(DriverTest, EmptyPrefixRunsTheToolInTheWorkingDirectory) {
  Layout l;
  TempDir work, along_path;
  l.add_tool(work.path(), "ar");
  l.add_plugin(work.path());
  write_file(along_path / "ar", "#!/bin/sh\nexit 9\n", 0755);
  Invocation call;
  call.exe = l.program(kAr);
  call.argv = {call.exe, "-B", "", "t"};
  call.env = {"PATH=" + along_path.path(), "VEX_FAKE_RECORD=" + l.record()};
  call.cwd = work.path();
  Outcome o = run(call, l.record());
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.exit_code(), 0);
  EXPECT_EQ(o.args, (std::vector<std::string>{"ar", "--plugin", kPlugin, "-t"}));
}

// --- Failures ---------------------------------------------------------------

enum class Missing { kPlugin, kTool, kBoth, kUnstartable };

struct FailureCase {
  const char *name;
  const Personality *p;
  Missing what;
};

class Failure : public HygieneTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, MessageAndStatusOne) {
  const FailureCase &c = GetParam();
  Layout l(Layout::kPrograms);
  if (c.what != Missing::kPlugin && c.what != Missing::kBoth)
    l.add_plugin(l.libexec());
  if (c.what == Missing::kPlugin)
    l.add_tool(l.tool_bin(), c.p->tool);
  if (c.what == Missing::kUnstartable)
    write_file(l.tool_bin() + c.p->tool, "#!/nonexistent/interpreter\n", 0755);
  Outcome o = l.run_program(*c.p, {"x"});
  std::string expected;
  switch (c.what) {
  case Missing::kPlugin:
  case Missing::kBoth:
    expected = l.program(*c.p) + ": Cannot find plugin '" + kPlugin + "'\n";
    break;
  case Missing::kTool:
    expected = l.program(*c.p) + ": Cannot find binary '" + qualified(*c.p) + "'\n";
    break;
  case Missing::kUnstartable:
    expected = "Error running " + l.tool_bin_searched() + c.p->tool + ": execv\n";
    break;
  }
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, expected);
  EXPECT_EQ(o.result.out, "");
  EXPECT_FALSE(o.tool_ran);
}

const FailureCase kFailureCases[] = {
    {"ArNoPlugin", &kAr, Missing::kPlugin},
    {"NmNoPlugin", &kNm, Missing::kPlugin},
    {"RanlibNoPlugin", &kRanlib, Missing::kPlugin},
    {"ArNoTool", &kAr, Missing::kTool},
    {"NmNoTool", &kNm, Missing::kTool},
    {"RanlibNoTool", &kRanlib, Missing::kTool},
    {"ArNeither", &kAr, Missing::kBoth},
    {"ArUnstartable", &kAr, Missing::kUnstartable},
    {"NmUnstartable", &kNm, Missing::kUnstartable},
    {"RanlibUnstartable", &kRanlib, Missing::kUnstartable},
};

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(kFailureCases), case_name);

// --- The lookup trace -------------------------------------------------------

// The trace lines of start-up, exactly as the search lists write them: the
// two tool directory strings and PATH split into prefixes. The first string
// ends in "bin", without the "/" that splitting adds.
std::string start_up_trace(const Layout &l) {
  std::string tool_bin = l.tool_bin_searched();
  std::string t = "Convert string '" + tool_bin.substr(0, tool_bin.size() - 1) +
                  "' into prefixes, separator = ':'\n  - add prefix: " + tool_bin + "\n";
  t += "Convert string '" + l.libexec_searched() +
       "' into prefixes, separator = ':'\n  - add prefix: " + l.libexec_searched() + "\n";
  t += "Convert string '/usr/bin:/bin' into prefixes, separator = ':'\n"
       "  - add prefix: /usr/bin/\n  - add prefix: /bin/\n";
  return t;
}

// The lines of a lookup of `name` that found `path`.
std::string found_trace(const std::string &name, const std::string &path) {
  return "Looking for '" + name + "'\n  - found: " + path + "\n";
}

struct TraceCase {
  const char *name = "";
  const char *value = nullptr; // VEX_TRACE, or null for unset
  bool traced = false;
};

class LookupTrace : public HygieneTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(LookupTrace, OnlyWhenSetToSomething) {
  const TraceCase &c = GetParam();
  Layout l;
  std::vector<std::string> extra;
  if (c.value != nullptr)
    extra.push_back(std::string("VEX_TRACE=") + c.value);
  Outcome o = l.run_program(kAr, {"t", "lib.a"}, extra);
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_TRUE(o.result.exited(0));
  EXPECT_EQ(o.result.out, "");
  std::string expected;
  if (c.traced)
    expected = start_up_trace(l) + found_trace(kPlugin, l.libexec_searched() + kPlugin) +
               found_trace("ar", l.tool_bin_searched() + "ar") +
               "Running: " + l.tool_bin_searched() + "ar --plugin " + l.libexec_searched() +
               kPlugin + " -t lib.a\n";
  EXPECT_EQ(o.result.err, expected);
  EXPECT_EQ(o.args, l.expected(kAr, {"-t", "lib.a"}));
}

const TraceCase kTraceCases[] = {
    {.name = "Unset"},
    {.name = "Empty", .value = ""},
    {.name = "One", .value = "1", .traced = true},
    {.name = "Zero", .value = "0", .traced = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LookupTrace, ::testing::ValuesIn(kTraceCases), case_name);

// The case the trace is for: the plug-in is missing, and the trace shows
// where it was looked for, with the usual message after it.
TEST_F(DriverTest, TraceOfAMissingPlugin) {
  Layout l(Layout::kPrograms);
  Outcome o = l.run_program(kNm, {"x.o"}, {"VEX_TRACE=yes"});
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_FALSE(o.tool_ran);
  EXPECT_EQ(o.result.err, start_up_trace(l) + "Looking for '" + kPlugin + "'\n" + l.program(kNm) +
                              ": Cannot find plugin '" + kPlugin + "'\n");
}

// A tool found under its target-qualified name along "PATH": the lookup in
// the toolchain's directories finds nothing, and says nothing more.
TEST_F(DriverTest, TraceOfAToolAlongPath) {
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  TempDir dir;
  l.add_tool(dir.path(), qualified(kNm));
  std::string tool = dir.path() + "/" + qualified(kNm);
  Outcome o = l.run_program(kNm, {"x.o"}, {"PATH=" + dir.path(), "VEX_TRACE=1"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  std::string plugin = l.libexec_searched() + kPlugin;
  std::string want = found_trace(kPlugin, plugin) + "Looking for 'nm'\n" +
                     found_trace(qualified(kNm), tool) + "Running: " + tool + " --plugin " +
                     plugin + " x.o\n";
  std::string &err = o.result.err;
  ASSERT_GE(err.size(), want.size()) << err;
  EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

// The command line in the trace is the vector the tool was given, each
// argument as a POSIX shell would read it back: in single quotes when any of
// its characters would mean something to the shell.
struct CommandCase {
  const char *name = "";
  std::vector<std::string> args = {}; // given to vex-ranlib
  std::string shown = "";             // the trace's line after the plug-in's path
};

class CommandTrace : public HygieneTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTrace, ShowsEveryArgument) {
  const CommandCase &c = GetParam();
  Layout l;
  Outcome o = l.run_program(kRanlib, c.args, {"VEX_TRACE=1"});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, l.expected(kRanlib, c.args));
  std::string line = "Running: " + l.tool_bin_searched() + "ranlib --plugin " +
                     l.libexec_searched() + kPlugin + c.shown + "\n";
  std::string &err = o.result.err;
  ASSERT_GE(err.size(), line.size()) << err;
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
}

const CommandCase kCommandCases[] = {
    {.name = "NoArguments"},
    {.name = "Plain",
     .args = {"-D", "lib/a_1.a", "x=y,z@h:1+2%"},
     .shown = " -D lib/a_1.a x=y,z@h:1+2%"},
    {.name = "Empty", .args = {"", "a"}, .shown = " '' a"},
    {.name = "Space", .args = {"my lib.a"}, .shown = " 'my lib.a'"},
    {.name = "Quote", .args = {"it's"}, .shown = " 'it'\\''s'"},
    {.name = "OnlyQuotes", .args = {"''"}, .shown = " ''\\'''\\'''"},
    {.name = "ShellCharacters",
     .args = {"$HOME", "a*b", "x;y", "\"q\"", "back\\slash", "~", "new\nline"},
     .shown = " '$HOME' 'a*b' 'x;y' '\"q\"' 'back\\slash' '~' 'new\nline'"},
    {.name = "NotAscii", .args = {"d\xc3\xa9j\xc3\xa0.a"}, .shown = " 'd\xc3\xa9j\xc3\xa0.a'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandTrace, ::testing::ValuesIn(kCommandCases), case_name);

// --- The tool's outcome -----------------------------------------------------

class ExitCode : public HygieneTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitCode, PassedThrough) {
  Layout l;
  Outcome o = l.run_program(kNm, {"foo.o"}, {"VEX_FAKE_EXIT=" + std::to_string(GetParam())});
  EXPECT_TRUE(o.tool_ran);
  EXPECT_TRUE(o.result.exited(GetParam())) << o.result.status;
  EXPECT_EQ(o.result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCode, ::testing::Values(0, 1, 3, 42, 254, 255));

std::string signal_line(const std::string &tool, int sig, bool core) {
  return tool + " terminated with signal " + std::to_string(sig) + " [" + strsignal(sig) + "]" +
         (core ? ", core dumped" : "") + "\n";
}

class Signalled : public HygieneTest, public ::testing::WithParamInterface<int> {};

// Core files are switched off for these runs, so no line ends in ", core
// dumped", whatever the signal's default action.
TEST_P(Signalled, OneLineAndStatusOne) {
  Layout l;
  Outcome o = l.run_program(kAr, {"t"}, {"VEX_FAKE_SIGNAL=" + std::to_string(GetParam())});
  EXPECT_TRUE(o.tool_ran);
  EXPECT_TRUE(o.result.exited(1)) << o.result.status;
  // Under qemu the emulator adds a line of its own about the tool's signal.
  EXPECT_EQ(without_emulator_lines(o.result.err),
            signal_line(l.tool_bin_searched() + "ar", GetParam(), false));
}

INSTANTIATE_TEST_SUITE_P(Signals, Signalled,
                         ::testing::Values(SIGTERM, SIGKILL, SIGINT, SIGQUIT, SIGSEGV, SIGABRT));

TEST_F(DriverTest, SignalWithCoreDump) {
  Layout l;
  TempDir work;
  // The sanitizer runtime switches core files off in the programs it is
  // linked into unless told otherwise; the tool inherits the limit.
  std::vector<std::string> env = l.base_env();
  env.push_back("VEX_FAKE_SIGNAL=" + std::to_string(SIGQUIT));
  env.push_back("ASAN_OPTIONS=disable_coredump=0");

  // Whether this host writes core files at all: the tool run directly.
  Invocation direct;
  direct.exe = VEX_FAKE_TOOL;
  direct.argv = {direct.exe};
  direct.env = env;
  direct.cwd = work.path();
  direct.core_dumps = true;
  Outcome d = run(direct, l.record());
  if (!(WIFSIGNALED(d.result.status) && WCOREDUMP(d.result.status)))
    GTEST_SKIP() << "this host writes no core files";

  Invocation wrapped = direct;
  wrapped.exe = l.program(kAr);
  wrapped.argv = {wrapped.exe, "t"};
  Outcome o = run(wrapped, l.record());
  EXPECT_TRUE(o.tool_ran);
  EXPECT_TRUE(o.result.exited(1)) << o.result.status;
  EXPECT_EQ(o.result.err, signal_line(l.tool_bin_searched() + "ar", SIGQUIT, true));
}

// --- Where the installation is worked out from -------------------------------

// VEX_EXEC_PREFIX names the installation, whichever copy of the program
// runs. Set but empty, it leaves the bare program name, which is looked up
// along "PATH".
struct ExecPrefixCase {
  const char *name = "";
  const Personality *p = &kNm;
  bool empty = false; // set but empty; the installation's bin folder is along PATH
  const char *arg = "";
};

class ExecPrefix : public HygieneTest, public ::testing::WithParamInterface<ExecPrefixCase> {};

TEST_P(ExecPrefix, FindsTheInstallation) {
  const ExecPrefixCase &c = GetParam();
  Layout installed;
  Layout elsewhere(Layout::kPrograms);
  Invocation call;
  call.exe = elsewhere.program(*c.p);
  call.argv = {call.exe, c.arg};
  const std::string path_front = c.empty ? "/nonexistent:" + installed.bin() + ":" : "";
  call.env = {"PATH=" + path_front + "/usr/bin:/bin", "VEX_FAKE_RECORD=" + installed.record(),
              "VEX_EXEC_PREFIX=" + (c.empty ? std::string() : installed.bin())};
  Outcome o = run(call, installed.record());
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, installed.expected(*c.p, {c.arg}));
}

const ExecPrefixCase kExecPrefixCases[] = {
    {.name = "NamesTheInstallation", .arg = "foo.o"},
    {.name = "EmptyLooksUpTheNameAlongPath", .p = &kRanlib, .empty = true, .arg = "lib.a"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExecPrefix, ::testing::ValuesIn(kExecPrefixCases), case_name);

// The prefix is joined to the name without a "/": ".../bin" names the file
// "binvex-nm" one level up, where no toolchain is. The message names the
// program as it was run.
TEST_F(DriverTest, ExecPrefixGetsNoSlash) {
  Layout installed;
  Layout elsewhere(Layout::kPrograms);
  Outcome o = elsewhere.run_program(
      kNm, {"foo.o"}, {"VEX_EXEC_PREFIX=" + installed.bin().substr(0, installed.bin().size() - 1)});
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, elsewhere.program(kNm) + ": Cannot find plugin '" + kPlugin + "'\n");
}

enum class Reach { kFileLink, kDirectoryLink, kBareName, kBareNameEmptyPathEntry };

struct ReachCase {
  const char *name;
  Reach how;
};

class ReachedThrough : public HygieneTest, public ::testing::WithParamInterface<ReachCase> {};

// However the program is reached, it finds the installation it lives in.
TEST_P(ReachedThrough, FindsItsOwnInstallation) {
  Layout l;
  TempDir links;
  Invocation call;
  call.env = l.base_env();
  call.cwd = links.path();
  switch (GetParam().how) {
  case Reach::kFileLink:
    ASSERT_EQ(symlink(l.program(kNm).c_str(), (links / "vex-nm").c_str()), 0);
    call.exe = links / "vex-nm";
    call.argv = {call.exe};
    break;
  case Reach::kDirectoryLink:
    ASSERT_EQ(symlink(l.bin().c_str(), (links / "bin").c_str()), 0);
    call.exe = links / "bin/vex-nm";
    call.argv = {call.exe};
    break;
  case Reach::kBareName:
    call.exe = l.program(kNm);
    call.argv = {"vex-nm"};
    call.env[0] = "PATH=/nonexistent:" + l.bin().substr(0, l.bin().size() - 1) + ":/usr/bin";
    break;
  case Reach::kBareNameEmptyPathEntry:
    call.exe = l.program(kNm);
    call.argv = {"vex-nm"};
    call.env[0] = "PATH=/nonexistent::/usr/bin";
    call.cwd = l.bin();
    break;
  }
  call.argv.push_back("foo.o");
  Outcome o = run(call, l.record());
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args, l.expected(kNm, {"foo.o"}));
}

const ReachCase kReachCases[] = {
    {"LinkToTheProgram", Reach::kFileLink},
    {"LinkToTheBinDirectory", Reach::kDirectoryLink},
    {"BareNameAlongPath", Reach::kBareName},
    {"BareNameInEmptyPathEntry", Reach::kBareNameEmptyPathEntry},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReachedThrough, ::testing::ValuesIn(kReachCases), case_name);

// Messages name the program as it was invoked, a bare name included.
TEST_F(DriverTest, MessageNamesTheProgramAsInvoked) {
  Layout l(Layout::kPrograms);
  Invocation call;
  call.exe = l.program(kAr);
  call.argv = {"vex-ar", "t"};
  call.env = {"PATH=" + l.bin()};
  Outcome o = run(call, l.record());
  EXPECT_TRUE(o.result.exited(1));
  EXPECT_EQ(o.result.err, "vex-ar: Cannot find plugin '" + kPlugin + "'\n");
}

// --- What the tool inherits ---------------------------------------------------

TEST_F(DriverTest, EnvironmentPassedThroughUnchanged) {
  Layout l;
  std::vector<std::string> extra{"EMPTY=", "WITH_EQUALS=a=b=c", "VEX_EXEC_PREFIX=" + l.bin(),
                                 "TMPDIR=/nonexistent", "ZZ_LAST=1"};
  Outcome o = l.run_program(kAr, {"t"}, extra);
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.env, with_env(l.base_env(), extra));
}

TEST_F(DriverTest, StandardStreamsPassedThrough) {
  Layout l;
  std::string input = l.root() + "/input";
  write_file(input, "first line\nsecond line\n");
  Invocation call;
  call.exe = l.program(kRanlib);
  call.argv = {call.exe};
  call.env = l.base_env();
  call.env.push_back("VEX_FAKE_ECHO=1");
  call.input = input;
  Outcome o = run(call, l.record());
  EXPECT_TRUE(o.result.exited(0));
  EXPECT_EQ(o.result.out, "first line\nsecond line\n");
  EXPECT_EQ(o.result.err, "fake tool on stderr\n");
}

// The programs start with descriptors 0, 1 and 2 only; so does the tool.
TEST_F(DriverTest, NoDescriptorLeakedIntoTheTool) {
  Layout l;
  for (const Personality *p : {&kAr, &kNm, &kRanlib}) {
    Outcome o = l.run_program(*p, {"x"});
    ASSERT_TRUE(o.tool_ran) << o.result.err;
    EXPECT_EQ(o.fds, (std::vector<int>{0, 1, 2})) << p->program;
  }
}

// Large inputs take the programs' allocator through many steps of growth:
// a long "PATH" becomes a long search list, long arguments are copied.
TEST_F(DriverTest, LargeInputsArriveIntact) {
  Layout l;
  std::string path = "PATH=";
  for (int i = 0; i < 3000; ++i)
    path += "/nonexistent/directory/number/" + std::to_string(i) + ":";
  path += "/usr/bin";
  std::vector<std::string> args{std::string(100000, 'a')};
  for (int i = 0; i < 300; ++i)
    args.push_back(std::string(1000, static_cast<char>('b' + i % 20)));
  Outcome o = l.run_program(kAr, args, {path});
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  std::vector<std::string> user_args = args;
  user_args[0] = "-" + args[0];
  EXPECT_EQ(o.args, l.expected(kAr, user_args));
}

// --- The state the caller hands over ----------------------------------------

// A caller that ignores SIGCHLD passes that on through exec; the wrapper
// still gets the tool's own exit code.
class IgnoredSigchld : public HygieneTest, public ::testing::WithParamInterface<int> {};

TEST_P(IgnoredSigchld, ExitCodeStillComesThrough) {
  Layout l;
  Args argv({l.program(kAr), "t"});
  Args env(with_env(l.base_env(), {"VEX_FAKE_EXIT=" + std::to_string(GetParam())}));
  ChildResult r = run_in_child([&] {
    signal(SIGCHLD, SIG_IGN);
    closefrom(3);
    execve(argv.get()[0], argv.get(), env.get());
    _exit(127);
  });
  EXPECT_TRUE(r.exited(GetParam())) << r.status << ": " << r.err;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, IgnoredSigchld, ::testing::Values(0, 3));

// The wrapper is killed while its tool blocks: the wrapper dies of that
// signal, and the tool is gone too. The tool inherits the signal state the
// wrapper was started with; SIGTERM ends it unless that state blocks or
// ignores SIGTERM, and then SIGKILL does. (A wrapper that inherited SIGTERM
// blocked or ignored is not ended by SIGTERM itself, so those rows kill it
// with SIGKILL, as a supervisor's time-out does.) This process makes itself
// the orphaned tool's new parent, so that it can wait for it.
struct KilledWrapperCase {
  const char *name;
  TermState inherited = TermState::kDefault;
  int wrapper_signal = SIGKILL;
  int tool_ends_by = SIGTERM;
};

class KilledWrapper : public HygieneTest,
                      public ::testing::WithParamInterface<KilledWrapperCase> {};

TEST_P(KilledWrapper, TakesItsToolWithIt) {
  const KilledWrapperCase &c = GetParam();
  Layout l;
  const std::string pidfile = l.root() + "/tool.pid";
  Args argv({l.program(kAr), "t"});
  Args env(with_env(l.base_env(), {"VEX_FAKE_PIDFILE=" + pidfile}));
  ChildResult r = run_in_child([&] {
    alarm(60); // a bound, should the tool never end: the test then fails
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      _exit(errno == EINVAL ? no_subreaper : 3);
    pid_t wrapper = fork();
    if (wrapper == 0) {
      // Not our captured output: a tool that outlived us would hold it open.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      closefrom(3);
      set_term_state(c.inherited);
      execve(argv.get()[0], argv.get(), env.get());
      _exit(127);
    }
    // The event: the tool has started and written its pid file. Polled, with
    // the alarm above as the bound.
    pid_t tool = -1;
    while (tool <= 0) {
      if (exists(pidfile))
        tool = std::stoi(read_file(pidfile));
      else
        usleep(1000);
    }
    kill(wrapper, c.wrapper_signal);
    int status;
    if (waitpid(wrapper, &status, 0) != wrapper)
      _exit(4);
    std::printf("%d ", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    // The tool is ours now; wait for it to end.
    if (waitpid(tool, &status, 0) != tool)
      _exit(5);
    std::printf("%d", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  });
  if (r.exited(no_subreaper))
    GTEST_SKIP() << no_subreaper_reason;
  EXPECT_TRUE(r.exited(0)) << r.status << ": " << r.err;
  EXPECT_EQ(r.out, std::to_string(c.wrapper_signal) + " " + std::to_string(c.tool_ends_by));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, KilledWrapper,
    ::testing::Values(KilledWrapperCase{.name = "Term", .wrapper_signal = SIGTERM},
                      KilledWrapperCase{.name = "Kill"},
                      KilledWrapperCase{.name = "KillWithTermBlocked",
                                        .inherited = TermState::kBlocked,
                                        .tool_ends_by = SIGKILL},
                      KilledWrapperCase{.name = "KillWithTermIgnored",
                                        .inherited = TermState::kIgnored,
                                        .tool_ends_by = SIGKILL}),
    case_name);

// The tool file found is run as a program or not at all: the system refuses
// an empty file and a truncated binary, and no shell is asked to try. A "#!"
// script runs, since the system starts its interpreter.
struct ToolFileCase {
  const char *name = "";
  const char *text = "";         // the file's text, then
  std::size_t program_bytes = 0; // the first bytes of the fake tool
  // What the program does: whether the tool ran, the program's exit code,
  // and its error output, in which "{tools}" is the tool directory as the
  // program spells it.
  bool tool_ran = false;
  int exit_code = 0;
  const char *err = "";
};

class NotAProgram : public HygieneTest, public ::testing::WithParamInterface<ToolFileCase> {};

TEST_P(NotAProgram, IsReportedNotHandedToAShell) {
  const ToolFileCase &c = GetParam();
  if (c.program_bytes > 0 && under_emulator())
    GTEST_SKIP() << emulator_takes_cut_binaries;
  Layout l(Layout::kPrograms);
  l.add_plugin(l.libexec());
  write_file(l.tool_bin() + "ar", c.text + read_file(VEX_FAKE_TOOL).substr(0, c.program_bytes),
             0755);
  std::string err = c.err;
  for (std::size_t at; (at = err.find("{tools}")) != std::string::npos;)
    err.replace(at, 7, l.tool_bin_searched());
  Outcome o = l.run_program(kAr, {"t"});
  EXPECT_EQ(o.tool_ran, c.tool_ran) << o.result.err;
  EXPECT_EQ(o.exit_code(), c.exit_code) << o.result.status;
  EXPECT_EQ(o.result.err, err);
  EXPECT_EQ(o.result.out, "");
}

const ToolFileCase kToolFileCases[] = {
    {.name = "Empty", .exit_code = 1, .err = "Error running {tools}ar: execv\n"},
    {.name = "Truncated",
     .program_bytes = 200,
     .exit_code = 1,
     .err = "Error running {tools}ar: execv\n"},
    {.name = "Script", .text = "#!/bin/sh\nexec " VEX_FAKE_TOOL " \"$@\"\n", .tool_ran = true},
};

INSTANTIATE_TEST_SUITE_P(Files, NotAProgram, ::testing::ValuesIn(kToolFileCases), case_name);

// --- Installation -----------------------------------------------------------

TEST_F(DriverTest, InstallPutsProgramsAndManualPagesInPlace) {
  TempDir prefix;
  ChildResult r = vex_test::run_program(
      {VEX_CMAKE_COMMAND, "--install", programs_build_dir(), "--prefix", prefix.path()});
  ASSERT_TRUE(r.exited(0)) << r.out << r.err;
  for (const Personality *p : {&kAr, &kNm, &kRanlib}) {
    std::string exe = prefix / "bin/" + p->program;
    EXPECT_EQ(access(exe.c_str(), X_OK), 0) << exe;
    std::string page = read_file(prefix / "share/man/man1/" + p->program + ".1");
    EXPECT_NE(page.find(std::string(CONFIG_LIBDIR) + kTarget + "/" + kVersion + "/../../../../" +
                        kTarget + "/bin/"),
              std::string::npos)
        << p->program;
    EXPECT_NE(page.find(std::string(CONFIG_LIBEXECDIR) + kTarget + "/" + kVersion + "/"),
              std::string::npos);
    EXPECT_EQ(page.find('@'), std::string::npos) << "a setting was left unfilled";
  }

  // The installed program finds a toolchain laid out around its prefix.
  Relative lib = relative_to_bin(CONFIG_LIBDIR);
  Relative libexec = relative_to_bin(CONFIG_LIBEXECDIR);
  std::string root = real_path(prefix.path());
  make_dirs(root + "/" + lib.rest + kTarget + "/" + kVersion);
  make_dirs(root + "/" + kTarget + "/bin");
  make_dirs(root + "/" + libexec.rest + kTarget + "/" + kVersion);
  place_file(VEX_FAKE_TOOL, root + "/" + kTarget + "/bin/ar");
  write_file(root + "/" + libexec.rest + kTarget + "/" + kVersion + "/" + kPlugin, "");
  Invocation call;
  call.exe = root + "/" + lib.bin_rest + "vex-ar";
  call.argv = {call.exe, "rcs", "lib.a"};
  call.env = {"VEX_FAKE_RECORD=" + root + "/record"};
  Outcome o = run(call, root + "/record");
  ASSERT_TRUE(o.tool_ran) << o.result.err;
  EXPECT_EQ(o.args.size(), 5u);
  EXPECT_EQ(o.args[3], "-rcs");
}

// --- The host's real archive tools ------------------------------------------

std::string find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string value = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = value.find(':', start);
    std::string dir =
        value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos)
      return "";
    start = end + 1;
  }
}

// vex-ar makes an archive without an index, vex-ranlib indexes it, and
// vex-nm shows the index and the symbol. The plug-in is a real shared object
// that does nothing: the host's tools load it only when they meet a file they
// cannot read themselves.
TEST_F(DriverTest, HostArchiveTools) {
  std::string ar = find_on_path("ar"), nm = find_on_path("nm"), ranlib = find_on_path("ranlib");
  std::string cc = find_on_path("cc");
  if (ar.empty() || nm.empty() || ranlib.empty() || cc.empty())
    GTEST_SKIP() << "the host's ar, nm, ranlib or cc is missing";
  Layout l(Layout::kPrograms);
  for (const std::string &tool : {ar, nm, ranlib})
    ASSERT_EQ(symlink(tool.c_str(), (l.tool_bin() + tool.substr(tool.rfind('/') + 1)).c_str()), 0);

  std::string work = l.root();
  write_file(work + "/x.c", "int vex_example_symbol(void) { return 42; }\n");
  write_file(work + "/plugin.c", "int onload(void *tv) { (void)tv; return 0; }\n");
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  ChildResult r = vex_test::run_program({cc, "-c", work + "/x.c", "-o", work + "/x.o"}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  r = vex_test::run_program(
      {cc, "-shared", "-fPIC", work + "/plugin.c", "-o", l.libexec() + kPlugin}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;

  std::string lib = work + "/lib.a";
  r = vex_test::run_program({l.program(kAr), "rcS", lib, work + "/x.o"}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  r = vex_test::run_program({ar, "t", lib}, &env);
  EXPECT_EQ(r.out, "x.o\n");

  // The whole command in a response file, which the archiver expands behind
  // "--plugin" and its path.
  std::string whole = work + "/whole.a";
  write_file(work + "/all.txt", "rcS '" + whole + "' '" + work + "/x.o'\n");
  r = vex_test::run_program({l.program(kAr), "@" + work + "/all.txt"}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  r = vex_test::run_program({ar, "t", whole}, &env);
  EXPECT_EQ(r.out, "x.o\n");

  r = vex_test::run_program({l.program(kNm), "-s", lib}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  EXPECT_EQ(r.out.find("Archive index"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("T vex_example_symbol"), std::string::npos) << r.out;

  r = vex_test::run_program({l.program(kRanlib), lib}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  EXPECT_EQ(r.err, "");

  r = vex_test::run_program({l.program(kNm), "-s", lib}, &env);
  ASSERT_TRUE(r.exited(0)) << r.err;
  EXPECT_NE(r.out.find("Archive index:\nvex_example_symbol in x.o"), std::string::npos) << r.out;
}

} // namespace
