// SPDX-License-Identifier: MIT
// The Windows backend's own promises, with real processes: the command line
// the C runtime splits back into argv, exit codes, start failures, the
// search along PATH, handle hygiene, children that end with their parent,
// release of a stage that keeps running, text and binary modes, links
// refused, descriptors above 2, and temporary files. The pipeline's
// host-neutral behaviour is in pex_test.cc and streams_test.cc, which run
// against this backend too.

#include "pipeline/windows_backend.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pex.h"
#include "pipeline/pex_host_internal.h"
#include "pipeline/temp_file.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/pex_fixture.h"
#include "tests/pipeline/quoting_cases.h"

namespace vex_test {
namespace {

std::wstring widen(const std::string &text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), units);
  wide.resize(static_cast<std::size_t>(units) - 1);
  return wide;
}

const char *windows_child_path() { return VEX_WINDOWS_CHILD; }

// What one final stage left: its status, or the start's failure.
struct StageRun {
  const char *message = nullptr;
  int error = -1;
  int status = -7;
  std::string out;
};

// A chain of folders of 60 letters `letter` under `base`, deeper than
// MAX_PATH, made and removed in the "\\?\" form; the test removes the files
// it puts there.
class DeepFolder {
public:
  DeepFolder(const std::string &base, char letter) : path_("\\\\?\\" + base) {
    while (path_.size() < 320) {
      path_ += "\\" + std::string(60, letter);
      made_.push_back(widen(path_));
      EXPECT_TRUE(CreateDirectoryW(made_.back().c_str(), nullptr)) << GetLastError();
    }
  }
  ~DeepFolder() {
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder)
      RemoveDirectoryW(folder->c_str());
  }
  DeepFolder(const DeepFolder &) = delete;
  DeepFolder &operator=(const DeepFolder &) = delete;
  // In the "\\?\" form.
  const std::string &path() const { return path_; }

private:
  std::string path_;
  std::vector<std::wstring> made_;
};

class WindowsPexTest : public PexTest {
protected:
  // Runs `executable` with `argv` as one final stage into a file and waits.
  StageRun run(int flags, const std::string &executable, const std::vector<std::string> &argv,
               const std::vector<std::string> *env = nullptr) {
    StageRun r;
    Args args(argv);
    std::optional<Args> environment;
    if (env != nullptr)
      environment.emplace(*env);
    std::string out = dir / "out";
    pex_pipeline *p = pex_create_native(0, "windows_test", nullptr);
    r.message = pex_add_stage_env(p, flags | PEX_FINAL, executable.c_str(), args.get(),
                                  environment ? environment->get() : nullptr, out.c_str(), nullptr,
                                  &r.error);
    if (r.message == nullptr) {
      EXPECT_EQ(pex_get_status(p, 1, &r.status), 1);
    }
    pex_release(p);
    if (r.message == nullptr)
      r.out = read_file(out);
    return r;
  }

  TempDir dir;
};

// --- the command line ------------------------------------------------------

// Each row's arguments must reach the child exactly, as the C runtime splits
// the command line the backend built.
class QuotingTest : public WindowsPexTest, public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(QuotingTest, ArgumentsComeBackExactly) {
  std::vector<std::string> argv = {windows_child_path(), "args"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  StageRun r = run(0, windows_child_path(), argv);
  ASSERT_EQ(r.message, nullptr) << r.message << ": " << r.error;
  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (const std::string &arg : argv)
    expected += arg + '\0';
  EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, QuotingTest, ::testing::ValuesIn(quoting_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// argv[0] is split by its own rule: up to the next quote, backslashes as
// they are. A program in a folder whose name has a space and non-ASCII
// letters gets its path back whole.
TEST_F(WindowsPexTest, ProgramPathWithSpacesAndNonAsciiComesBack) {
  std::string folder = dir / "with space \xc3\xbcn\xc3\xaf";
  make_dirs(folder);
  std::string copy = folder + "\\child.exe";
  ASSERT_TRUE(CopyFileW(widen(windows_child_path()).c_str(), widen(copy).c_str(), TRUE));
  StageRun r = run(0, copy, {copy, "args", "x"});
  ASSERT_EQ(r.message, nullptr) << r.message << ": " << r.error;
  EXPECT_EQ(r.out, copy + '\0' + "args" + '\0' + "x" + '\0');
}

// --- exit codes and start failures -------------------------------------------

// The status is the whole 32-bit exit code, large ones and exception codes
// included.
TEST_F(WindowsPexTest, StatusIsTheWholeExitCode) {
  struct {
    const char *code;
    int status;
  } cases[] = {
      {"0", 0},
      {"3", 3},
      {"256", 256},
      {"0x7fffffff", 0x7fffffff},
      {"0xC0000005", static_cast<int>(0xC0000005u)},
  };
  for (const auto &c : cases) {
    Args args = child({"exit", c.code});
    int status = -7, error = -1;
    EXPECT_EQ(pex_run_single(PEX_FINAL, child_path(), args.get(), "windows_test", nullptr, nullptr,
                             &status, &error),
              nullptr);
    EXPECT_EQ(status, c.status) << c.code;
  }
}

// A program that cannot be started fails in the parent: the call's name and
// the errno for its error, nothing printed, the status not written. Each
// step of the start that can fail has a row.
struct StartFailure {
  const char *what;
  int flags = 0;
  std::string executable;
  std::vector<std::string> argv = {"prog"};
  std::optional<std::vector<std::string>> env = std::nullopt;
  int error;
};

TEST_F(WindowsPexTest, StartFailuresNameTheCall) {
  std::string not_a_program = dir / "text.exe";
  write_file(not_a_program, "not a program\n");
  const StartFailure cases[] = {
      {.what = "missing path", .executable = dir / "missing.exe", .error = ENOENT},
      {.what = "missing along PATH",
       .flags = PEX_LOOKUP_PATH,
       .executable = "vex-no-such-program",
       .error = ENOENT},
      {.what = "not a program", .executable = not_a_program, .error = ENOEXEC},
      {.what = "name not UTF-8", .executable = dir / "\xff.exe", .error = EILSEQ},
      {.what = "quote in argv[0]", .executable = child_path(), .argv = {"a\"b"}, .error = EINVAL},
      {.what = "argument not UTF-8",
       .executable = child_path(),
       .argv = {"prog", "\xff"},
       .error = EILSEQ},
      {.what = "command line too long",
       .executable = child_path(),
       .argv = {"prog", std::string(32767, 'a')},
       .error = E2BIG},
      {.what = "environment entry not UTF-8",
       .executable = child_path(),
       .env = std::vector<std::string>{"VEX_BAD=\xff"},
       .error = EILSEQ},
  };
  for (const StartFailure &c : cases) {
    StageRun r = run(c.flags, c.executable, c.argv, c.env ? &*c.env : nullptr);
    EXPECT_STREQ(r.message, "CreateProcessW") << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.status, -7) << c.what;
  }
}

// A file that cannot be opened for a stage fails the add-stage call with the
// step's message and the errno for its error.
TEST_F(WindowsPexTest, FileOpenFailuresGiveTheErrorNumber) {
  std::string missing = dir / "missing/out", not_utf8 = dir / "\xff";
  struct {
    const char *what;
    const char *output;
    const char *errors;
    const char *message;
    int error;
  } cases[] = {
      {"output in a missing folder", missing.c_str(), nullptr, "open temporary output file",
       ENOENT},
      {"output not UTF-8", not_utf8.c_str(), nullptr, "open temporary output file", EILSEQ},
      {"errors in a missing folder", nullptr, missing.c_str(), "open error file", ENOENT},
      {"errors not UTF-8", nullptr, not_utf8.c_str(), "open error file", EILSEQ},
  };
  for (const auto &c : cases) {
    Args args = child({"exit", "0"});
    int status = -7, error = -1;
    EXPECT_STREQ(pex_run_single(PEX_FINAL, child_path(), args.get(), "windows_test", c.output,
                                c.errors, &status, &error),
                 c.message)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(status, -7) << c.what;
  }
}

TEST_F(WindowsPexTest, UnknownChildIsNotWaitedFor) {
  pex_pipeline *p = pex_create_native(0, "windows_test", nullptr);
  int status = -7, error = -1;
  const char *call = nullptr;
  EXPECT_EQ(windows_backend.wait_child(p, 4, &status, nullptr, 0, &call, &error), -1);
  EXPECT_STREQ(call, "WaitForSingleObject");
  EXPECT_EQ(error, ECHILD);
  EXPECT_EQ(status, -7);
  pex_release(p);
}

// A batch file would run through cmd.exe, which reads "&", "|" and
// "%NAME%" by rules of its own whatever the quoting: it is refused as a
// file that is not a program, under every spelling the system takes for
// it, a stream of another file's included, and is never found along PATH.
// Each file would leave a mark and end with 7 if it ran.
TEST_F(WindowsPexTest, BatchFilesAreRefused) {
  std::string mark = dir / "ran";
  for (const char *name :
       {"job.bat", "job.cmd", "JOB2.BAT", "job3.Cmd", "s.exe:x.bat", "s.exe:x.cmd", "plain:x.bat"})
    write_file(dir / name, "@echo ran>\"" + mark + "\"\r\n@exit 7\r\n");
  ScopedEnv path("PATH", dir.path().c_str());
  struct {
    int flags;
    std::string executable;
  } cases[] = {
      {0, dir / "job.bat"},          {0, dir / "job.cmd"},         {0, dir / "JOB2.BAT"},
      {0, dir / "job3.Cmd"},         {0, dir / "job.bat."},        {0, dir / "job.cmd  "},
      {0, dir / "job.bat::$DATA"},   {PEX_LOOKUP_PATH, "job.cmd"}, {PEX_LOOKUP_PATH, "job.bat"},
      {PEX_LOOKUP_PATH, "JOB2.BAT"}, {0, dir / "s.exe:x.bat"},     {0, dir / "s.exe:x.cmd"},
      {0, dir / "plain:x.bat"},      {0, dir / "s.exe:x.bat."},
  };
  for (const auto &c : cases) {
    Args args({"job", "lib.a&echo.INJECTED", "%OS%"});
    int status = -7, error = -1;
    EXPECT_STREQ(pex_run_single(c.flags, c.executable.c_str(), args.get(), "windows_test", nullptr,
                                nullptr, &status, &error),
                 "CreateProcessW")
        << c.executable;
    EXPECT_EQ(error, ENOEXEC) << c.executable;
    EXPECT_EQ(status, -7) << c.executable;
  }
  EXPECT_EQ(GetFileAttributesW(widen(mark).c_str()), INVALID_FILE_ATTRIBUTES);
}

// --- PATH ------------------------------------------------------------------

class PathLookupTest : public WindowsPexTest {
protected:
  void SetUp() override {
    WindowsPexTest::SetUp();
    for (const char *folder : {"bin", "other", "shadow/vex-stage.exe"})
      make_dirs(dir / folder);
    for (const char *name : {"bin/vex-stage.exe", "bin/vex.stage", "other/vex-other.exe"})
      ASSERT_TRUE(CopyFileW(widen(child_path()).c_str(), widen(dir / name).c_str(), TRUE));
  }
  // Runs `name` under PEX_LOOKUP_PATH; the exit code tells it ran.
  StageRun lookup(const std::string &name, const std::vector<std::string> *env = nullptr) {
    return run(PEX_LOOKUP_PATH, name, {name, "exit", "5"}, env);
  }
};

// ".exe" is added to a name without a suffix, only then; a folder of the
// name is passed over; empty and quoted entries are taken as Windows does.
TEST_F(PathLookupTest, FindsTheProgramWithItsSuffix) {
  std::string path = "C:\\vex-nonexistent;;" + dir / "shadow" + ";\"" + dir / "bin" + "\"";
  ScopedEnv scoped("PATH", path.c_str());
  for (const char *name : {"vex-stage", "vex-stage.exe", "vex.stage"}) {
    StageRun r = lookup(name);
    EXPECT_EQ(r.message, nullptr) << name << ": " << r.message << " " << r.error;
    EXPECT_EQ(r.status, 5) << name;
  }
  StageRun r = lookup("vex-other");
  EXPECT_STREQ(r.message, "CreateProcessW");
  EXPECT_EQ(r.error, ENOENT);
}

// With an environment of its own, the child's "PATH" is searched, whatever
// case its name is written in.
TEST_F(PathLookupTest, SearchesTheChildsPath) {
  ScopedEnv scoped("PATH", (dir / "bin").c_str());
  std::vector<std::string> env = {"Path=" + dir / "other"};
  StageRun r = lookup("vex-other", &env);
  EXPECT_EQ(r.message, nullptr) << r.message << " " << r.error;
  EXPECT_EQ(r.status, 5);
  r = lookup("vex-stage", &env);
  EXPECT_STREQ(r.message, "CreateProcessW");
}

// A name with a folder in it is started as named.
TEST_F(PathLookupTest, NameWithAFolderIsNotSearched) {
  ScopedEnv scoped("PATH", (dir / "other").c_str());
  StageRun r = lookup(dir / "bin/vex-stage.exe");
  EXPECT_EQ(r.status, 5);
  r = lookup(dir / "bin/vex-stage");
  EXPECT_STREQ(r.message, "CreateProcessW");
}

// An entry in double quotes is taken without them, and a ";" inside them
// does not split it.
TEST_F(PathLookupTest, QuotedEntryKeepsItsSemicolon) {
  make_dirs(dir / "semi;colon");
  ASSERT_TRUE(
      CopyFileW(widen(child_path()).c_str(), widen(dir / "semi;colon/vex-semi.exe").c_str(), TRUE));
  std::string path = "C:\\vex-nonexistent;\"" + dir / "semi;colon" + "\";" + dir / "other";
  ScopedEnv scoped("PATH", path.c_str());
  StageRun r = lookup("vex-semi");
  EXPECT_EQ(r.message, nullptr) << r.message << " " << r.error;
  EXPECT_EQ(r.status, 5);
  r = lookup("vex-other");
  EXPECT_EQ(r.message, nullptr) << r.message << " " << r.error;
  EXPECT_EQ(r.status, 5);
}

// A program named by a path with "..\" steps that make it longer than
// MAX_PATH, though the program's own path is short, starts: the system is
// handed the full path.
TEST_F(WindowsPexTest, ProgramPathWithStepsBeyondMaxPathStarts) {
  make_dirs(dir / "step");
  ASSERT_TRUE(CopyFileW(widen(windows_child_path()).c_str(),
                        widen(dir / "windows_child.exe").c_str(), TRUE));
  std::string program = dir.path();
  while (program.size() < 300)
    program += "\\step\\..";
  program += "\\windows_child.exe";
  StageRun r = run(0, program, {"windows_child", "args"});
  ASSERT_EQ(r.message, nullptr) << r.message << ": " << r.error;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("windows_child") + '\0' + "args" + '\0');
}

// A program whose full path is longer than MAX_PATH is handed to the
// system in the "\\?\" form, which Windows 10 and later start. Wine refuses
// such a start: there the failure must be the plain start failure, with
// nothing run and nothing printed.
TEST_F(WindowsPexTest, ProgramBeyondMaxPath) {
  DeepFolder folder(dir.path(), 'p');
  const std::string &deep = folder.path();
  std::string program = deep + "\\windows_child.exe";
  ASSERT_TRUE(CopyFileW(widen(windows_child_path()).c_str(), widen(program).c_str(), TRUE));
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (const std::string &named : {program, program.substr(4)}) {
    StageRun r = run(0, named, {"windows_child", "args"});
    if (wine) {
      EXPECT_STREQ(r.message, "CreateProcessW") << named;
      continue;
    }
    ASSERT_EQ(r.message, nullptr) << named << ": " << r.message << ": " << r.error;
    EXPECT_EQ(r.out, std::string("windows_child") + '\0' + "args" + '\0');
  }
  EXPECT_TRUE(DeleteFileW(widen(program).c_str()));
  if (wine)
    GTEST_SKIP() << "Wine starts no program by a path longer than MAX_PATH";
}

TEST_F(WindowsPexTest, EnvironmentEntriesReachTheChildInUtf8) {
  std::vector<std::string> env = {"VEX_NAME=\xc3\xbcn\xc3\xaf c\xc3\xb6"
                                  "d\xc3\xa9",
                                  "EMPTY="};
  StageRun r = run(0, child_path(), {"test_child", "env"}, &env);
  ASSERT_EQ(r.message, nullptr);
  EXPECT_EQ(r.out, "VEX_NAME=\xc3\xbcn\xc3\xaf c\xc3\xb6"
                   "d\xc3\xa9\nEMPTY=\n");
}

// --- handles -----------------------------------------------------------------

// A stage sees no handle that was open in this process at its start and
// not given to it: neither one another pipeline holds nor one that other
// code made inheritable. The child tries each handle value and says whether
// it names the file; its own standard output shows that the check finds a
// file that is there.
TEST_F(WindowsPexTest, StagesSeeNoHandleOfAnotherPipeline) {
  std::string held_by_pipeline = dir / "held", inheritable = dir / "inheritable", out = dir / "out";
  pex_pipeline *other = pex_create_native(0, "windows_test", nullptr);
  FILE *input = pex_write_input(other, 0, held_by_pipeline.c_str());
  ASSERT_NE(input, nullptr);
  HANDLE pipeline_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE inheritable_handle =
      CreateFileW(widen(inheritable).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(inheritable_handle, INVALID_HANDLE_VALUE);

  auto value = [](HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); };
  struct {
    std::string file;
    std::string handle;
    const char *expected;
  } cases[] = {
      {held_by_pipeline, value(pipeline_handle), "0\n"},
      {inheritable, value(inheritable_handle), "0\n"},
      {out, "stdout", "1\n"},
  };
  for (const auto &c : cases) {
    StageRun r = run(0, windows_child_path(), {"windows_child", "same-file", c.file, c.handle});
    ASSERT_EQ(r.message, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected) << c.file;
  }
  CloseHandle(inheritable_handle);
  pex_release(other);
  std::fclose(input);
}

// A caller without standard descriptors (a GUI program, a service) that
// runs pipelines from two threads: one makes pipes, whose descriptors would
// come out as 0, 1 and 2 first; the other starts stages that inherit the
// caller's standard input and error, which it does not have. Every stage
// must start, and get its output file and no other handle.
TEST(WindowsDescriptors, NoStandardHandleOfAnotherThread) {
  ChildResult r = run_in_child([] {
    TempDir dir;
    std::string out = dir / "out";
    int report = _dup(1);
    for (int fd = 0; fd <= 2; ++fd)
      _close(fd);
    constexpr int rounds = 60;
    std::atomic<bool> done{false};
    int bad_pipes = 0;
    std::thread pipes([&] {
      while (!done.load()) {
        int fds[2] = {-1, -1};
        if (windows_backend.make_pipe(nullptr, fds, 0) != 0 || fds[0] <= 2 || fds[1] <= 2)
          ++bad_pipes;
        _close(fds[0]);
        _close(fds[1]);
      }
    });
    std::string failures;
    for (int round = 0; round < rounds; ++round) {
      Args args({"windows_child", "std-handles"});
      int status = -7, error = -1;
      const char *message = pex_run_single(PEX_FINAL, windows_child_path(), args.get(),
                                           "windows_test", out.c_str(), nullptr, &status, &error);
      std::string got = message == nullptr ? read_file(out) : std::string(message);
      if (got != "-x-")
        failures += got + " " + std::to_string(error) + "; ";
    }
    done = true;
    pipes.join();
    std::string text = "bad pipes " + std::to_string(bad_pipes) + ", stages: " + failures;
    _write(report, text.data(), static_cast<unsigned>(text.size()));
  });
  EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "bad pipes 0, stages: ");
}

// --- PEX_END_WITH_PARENT -------------------------------------------------------

// A wrapper (windows_child) runs a tool that never ends through the
// pipeline and says the tool's process id; then the wrapper is ended as
// "taskkill /F" would end it. The test waits on the tool's own handle, with
// a bound only so that a failure does not hang.
class EndWithParentTest : public WindowsPexTest {
protected:
  // Starts the wrapper with the stage flags `flags`; returns the wrapper's
  // process handle and opens the tool's.
  HANDLE start_wrapper(int flags, HANDLE *tool) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end, write_end;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + widen(windows_child_path()) + L"\" wrapper " +
                        std::to_wstring(flags) + L" \"" + widen(child_path()) + L"\" wait";
    PROCESS_INFORMATION wrapper;
    BOOL started = CreateProcessW(widen(windows_child_path()).c_str(), line.data(), nullptr,
                                  nullptr, TRUE, 0, nullptr, nullptr, &startup, &wrapper);
    CloseHandle(write_end);
    EXPECT_TRUE(started);
    // The first line is the tool's process id; the wrapper then waits.
    std::string text;
    char c;
    DWORD got;
    while (text.find('\n') == std::string::npos && ReadFile(read_end, &c, 1, &got, nullptr) &&
           got == 1)
      text += c;
    CloseHandle(read_end);
    CloseHandle(wrapper.hThread);
    DWORD pid = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
    *tool = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    EXPECT_NE(*tool, nullptr) << "no tool with the process id \"" << text << "\"";
    return wrapper.hProcess;
  }
};

TEST_F(EndWithParentTest, ToolEndsWithItsWrapper) {
  HANDLE tool = nullptr;
  HANDLE wrapper = start_wrapper(PEX_END_WITH_PARENT, &tool);
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(TerminateProcess(wrapper, 1));
  EXPECT_EQ(WaitForSingleObject(wrapper, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(tool, 60000), WAIT_OBJECT_0) << "the tool outlived its wrapper";
  TerminateProcess(tool, 1); // should the test have failed
  CloseHandle(tool);
  CloseHandle(wrapper);
}

// Without the flag the tool outlives its wrapper: what the test above sees
// is the flag's doing.
TEST_F(EndWithParentTest, WithoutTheFlagTheToolStays) {
  HANDLE tool = nullptr;
  HANDLE wrapper = start_wrapper(0, &tool);
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(TerminateProcess(wrapper, 1));
  EXPECT_EQ(WaitForSingleObject(wrapper, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(tool, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(tool, 1);
  EXPECT_EQ(WaitForSingleObject(tool, 60000), WAIT_OBJECT_0);
  CloseHandle(tool);
  CloseHandle(wrapper);
}

// --- release ---------------------------------------------------------------------

// Release ends a stage nobody waited for that keeps running: after the grace,
// with TerminateProcess and its exit code 1. A stage that has ended already
// keeps its own exit code. The test holds its own handles to both stages'
// processes to see how they ended; the running stage says it is ready on its
// output before the release.
TEST_F(WindowsPexTest, ReleaseEndsAStageThatKeepsRunning) {
  pex_pipeline *p = pex_create_native(PEX_PIPED, "windows_test", nullptr);
  Args ended = child({"exit", "5"});
  Args running = child({"out", "ready\n", "--", "wait"});
  int error = -1;
  ASSERT_EQ(pex_add_stage(p, 0, child_path(), ended.get(), nullptr, nullptr, &error), nullptr);
  ASSERT_EQ(pex_add_stage(p, 0, child_path(), running.get(), nullptr, nullptr, &error), nullptr);
  FILE *output = pex_stream_output(p, 0);
  ASSERT_NE(output, nullptr);
  char line[16] = "";
  EXPECT_NE(std::fgets(line, sizeof line, output), nullptr);
  EXPECT_STREQ(line, "ready\n");
  HANDLE stages[2];
  for (int i = 0; i < 2; ++i) {
    stages[i] = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                            static_cast<DWORD>(p->child_pids[i]));
    ASSERT_NE(stages[i], nullptr) << "stage " << i;
  }
  EXPECT_EQ(WaitForSingleObject(stages[0], 60000), WAIT_OBJECT_0);
  pex_release(p);
  const DWORD expected[2] = {5, 1};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WaitForSingleObject(stages[i], 0), WAIT_OBJECT_0) << "stage " << i << " still runs";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(stages[i], &code));
    EXPECT_EQ(code, expected[i]) << "stage " << i;
    TerminateProcess(stages[i], 1); // should the test have failed
    CloseHandle(stages[i]);
  }
}

// --- modes, links and descriptors -------------------------------------------

// Text mode writes "\r\n" for "\n" and reads it back as "\n"; binary mode
// leaves the bytes alone.
TEST_F(WindowsPexTest, TextAndBinaryModesAreHonoured) {
  for (bool binary : {false, true}) {
    std::string in = dir / "in";
    pex_pipeline *p = pex_create_native(PEX_PIPED, "windows_test", nullptr);
    FILE *input = pex_write_input(p, binary ? PEX_OUT_BINARY : 0, in.c_str());
    ASSERT_NE(input, nullptr);
    std::fputs("a\nb\n", input);
    Args args = child({"copy"});
    int error = -1;
    ASSERT_EQ(pex_add_stage(p, 0, child_path(), args.get(), nullptr, nullptr, &error), nullptr);
    FILE *output = pex_stream_output(p, binary ? 1 : 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(read_stream(output), "a\nb\n") << binary;
    pex_release(p);
    EXPECT_EQ(read_file(in), binary ? "a\nb\n" : "a\r\nb\r\n");
  }
}

// A name joined to the temp base is as predictable as an intermediate
// file's: a symbolic link planted there is refused, its target left alone.
TEST_F(WindowsPexTest, WriteInputRefusesAPlantedLink) {
  std::string base = dir / "job", victim = dir / "victim";
  write_file(victim, "precious");
  // Creating one needs a privilege or developer mode on Windows; Wine 8
  // reports success and makes nothing.
  std::wstring link = widen(base + ".in");
  CreateSymbolicLinkW(link.c_str(), widen(victim).c_str(), 0);
  DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic link can be made here";
  pex_pipeline *p = pex_create_native(0, "windows_test", base.c_str());
  errno = 0;
  EXPECT_EQ(pex_write_input(p, PEX_NAME_IS_SUFFIX, ".in"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  pex_release(p);
  EXPECT_EQ(read_file(victim), "precious");
}

// A caller without descriptor 0 still gets descriptors above 2 from the
// backend, which the pipeline would otherwise take for the parent's own.
TEST(WindowsDescriptors, NewDescriptorsStayAboveTwo) {
  ChildResult r = run_in_child([] {
    _close(0);
    int fds[2] = {-1, -1};
    int made = windows_backend.make_pipe(nullptr, fds, 0);
    std::printf("%d %d %d", made, fds[0] > 2, fds[1] > 2);
  });
  EXPECT_TRUE(r.exited(0)) << r.status;
  EXPECT_EQ(r.out, "0 1 1");
}

// The null device takes a stage's output and error: it is a character
// device, which has no end to set.
TEST_F(WindowsPexTest, NullDeviceTakesOutputAndError) {
  for (const char *device : {"NUL", "nul", "\\\\.\\NUL"}) {
    Args args = child({"both", "to out", "to err", "--", "exit", "4"});
    int status = -7, error = -1;
    EXPECT_EQ(pex_run_single(PEX_FINAL, child_path(), args.get(), "windows_test", device, device,
                             &status, &error),
              nullptr)
        << device << ": " << error;
    EXPECT_EQ(status, 4) << device;
  }
}

// A console device names the caller's console, opened as the null device
// is. Each row runs a stage with `device` as its output, in a process that
// has no console or has a new one, and prints what the run gave.
std::string run_with_console_output(bool with_console) {
  ChildResult r = run_in_child([with_console] {
    FreeConsole();
    if (with_console && !AllocConsole()) {
      std::printf("no console to be had");
      return;
    }
    for (const char *device : {"CON", "conout$", "\\\\.\\CON"}) {
      Args args = child({"exit", "4"});
      int status = -7, error = -1;
      const char *message = pex_run_single(PEX_FINAL, child_path(), args.get(), "windows_test",
                                           device, nullptr, &status, &error);
      if (message != nullptr)
        std::printf("%s: %s %s\n", device, message,
                    error == ENXIO ? "ENXIO" : std::to_string(error).c_str());
      else
        std::printf("%s: ran %d\n", device, status);
    }
  });
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  return r.out;
}

// Without a console there is no such device, as "/dev/tty" is on a POSIX
// host without a terminal.
TEST_F(WindowsPexTest, ConsoleOutputWithoutAConsoleIsNoSuchDevice) {
  EXPECT_EQ(run_with_console_output(/*with_console=*/false),
            "CON: open temporary output file ENXIO\n"
            "conout$: open temporary output file ENXIO\n"
            "\\\\.\\CON: open temporary output file ENXIO\n");
}

TEST_F(WindowsPexTest, ConsoleOutputWithAConsoleRuns) {
  std::string out = run_with_console_output(/*with_console=*/true);
  if (out == "no console to be had")
    GTEST_SKIP() << out;
  EXPECT_EQ(out, "CON: ran 4\nconout$: ran 4\n\\\\.\\CON: ran 4\n");
}

// The C runtime's text mode ends a stream at the byte 0x1A, and what the
// stage writes after it is not read: the header says so. The pipeline's
// status must still come back, though the stage has more to write than a
// pipe holds.
TEST_F(WindowsPexTest, StatusReturnsAfterTextStreamEndsAtCtrlZ) {
  pex_pipeline *p = pex_create_native(PEX_PIPED, "windows_test", nullptr);
  Args args({"windows_child", "ctrl-z", "1000000"});
  int error = -1;
  ASSERT_EQ(pex_add_stage(p, 0, windows_child_path(), args.get(), nullptr, nullptr, &error),
            nullptr);
  FILE *output = pex_stream_output(p, /*binary=*/0);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(read_stream(output), "before");
  int status = -7;
  EXPECT_EQ(pex_get_status(p, 1, &status), 1);
  EXPECT_EQ(status, 0);
  pex_release(p);
}

// Paths in the "\\?\" form longer than MAX_PATH work for files: the file
// that feeds a stage and the one it writes.
TEST_F(WindowsPexTest, LongVerbatimPathsWorkForFiles) {
  DeepFolder folder(dir.path(), 'd');
  const std::string &deep = folder.path();
  std::string in = deep + "\\in", out = deep + "\\out";
  pex_pipeline *p = pex_create_native(0, "windows_test", nullptr);
  FILE *input = pex_write_input(p, PEX_OUT_BINARY, in.c_str());
  ASSERT_NE(input, nullptr) << errno;
  std::fputs("some input\n", input); // closed by the next stage's start
  int error = -1;
  Args args = child({"copy"});
  const char *message =
      pex_add_stage(p, PEX_FINAL, child_path(), args.get(), out.c_str(), nullptr, &error);
  ASSERT_EQ(message, nullptr) << message << ": " << error;
  int status = -7;
  EXPECT_EQ(pex_get_status(p, 1, &status), 1);
  pex_release(p);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(out), "some input\n");
  EXPECT_EQ(pex_remove_file(in.c_str()), 0);
  EXPECT_EQ(pex_remove_file(out.c_str()), 0);
}

// --- temporary files -----------------------------------------------------------

// The directory the system names (here: TMP, set by the fixture), and
// names made of it, a prefix, six characters and a suffix.
TEST_F(WindowsPexTest, TemporaryFilesAreMadeInTheSystemsDirectory) {
  EXPECT_EQ(std::string(temp_directory()), process_temp_dir());
  EXPECT_EQ(process_temp_dir().back(), '\\');
  CStr first(new_temp_file("pre", ".o"));
  CStr second(new_temp_file("pre", ".o"));
  for (const char *name : {first.get(), second.get()}) {
    std::string made = name;
    ASSERT_EQ(made.size(), process_temp_dir().size() + 3 + 6 + 2) << made;
    EXPECT_EQ(made.substr(0, process_temp_dir().size() + 3), process_temp_dir() + "pre");
    EXPECT_NE(made.substr(process_temp_dir().size() + 3, 6), "XXXXXX");
    EXPECT_EQ(made.substr(made.size() - 2), ".o");
    EXPECT_EQ(read_file(made), "");
  }
  EXPECT_STRNE(first.get(), second.get());
  EXPECT_EQ(pex_remove_file(first.get()), 0);
  EXPECT_EQ(pex_remove_file(second.get()), 0);
}

// A TMP longer than MAX_PATH is taken whole, so that temporary files have
// absolute names that a change of directory does not lose. The directory
// is chosen once per process: a child that has TMP set chooses it.
TEST_F(WindowsPexTest, LongTmpIsTakenWhole) {
  DeepFolder folder(dir.path(), 't');
  const std::string &deep = folder.path();
  std::string tmp = deep.substr(4);
  std::vector<std::string> env = {"TMP=" + tmp};
  StageRun r = run(0, windows_child_path(), {"windows_child", "temp-file"}, &env);
  ASSERT_EQ(r.message, nullptr) << r.message << ": " << r.error;
  EXPECT_EQ(r.status, 0);
  std::size_t newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, newline), tmp + "\\");
  std::string made = r.out.substr(newline + 1);
  EXPECT_EQ(made.substr(0, tmp.size() + 3), tmp + "\\cc") << made;
  EXPECT_EQ(made.size(), tmp.size() + 3 + 6 + 2) << made;
  EXPECT_EQ(made.substr(made.size() - 2), ".o") << made;
  EXPECT_TRUE(DeleteFileW(widen("\\\\?\\" + made).c_str())) << made;
}

TEST_F(WindowsPexTest, UniqueFileNeedsSixX) {
  for (const char *pattern : {"nameXXXXX", "XXXXXXsuffix-but-no-room", "XXXX.o"}) {
    std::string name = dir / pattern;
    errno = 0;
    EXPECT_EQ(create_unique_file(name.data(), 2), -1) << pattern;
    EXPECT_EQ(errno, EINVAL) << pattern;
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

} // namespace
} // namespace vex_test
