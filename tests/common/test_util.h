// SPDX-License-Identifier: MIT
#pragma once
// Shared test fixtures: ownership holders, temporary folders, child runs and
// the hygiene checks every process-touching test ends with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vex_test {

// Tables of cases. A case type with a `name` gives its instances that name
// (case_name, the last argument of INSTANTIATE_TEST_SUITE_P) and is shown by
// it in GoogleTest's messages. GoogleTest finds this PrintTo only through the
// case type's own namespace: a file declares `using vex_test::PrintTo;` there.
inline constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

template <class Case>
requires requires(const Case &c) { std::string_view(c.name); }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
// A malloc'd string handed out by the product.
using CStr = std::unique_ptr<char, FreeDeleter>;

// A descriptor closed on destruction.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// An argument or environment vector for exec: the strings, and the
// null-ended array of pointers into them.
class Args {
public:
  explicit Args(std::vector<std::string> args);
  Args(std::initializer_list<std::string> args) : Args(std::vector<std::string>(args)) {}
  Args(Args &&) = default; // moving the vectors keeps the strings in place
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  char *const *get() const { return pointers_.data(); }

private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

// A fresh folder under the system's temporary directory, removed with all it
// holds on destruction by the process that made it (a forked child that ends
// through exit() runs destructors too, and must not remove its parent's).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
  int owner_;
};

// A UTF-8 path as std::filesystem takes it, and a std::filesystem path as
// UTF-8. (On Windows a narrow path would be read in the ANSI code page, which
// cannot spell every name.)
std::filesystem::path fs_path(const std::string &utf8);
std::string utf8_path(const std::filesystem::path &path);

// Small file helpers; each takes UTF-8 paths and fails the current test on
// error.
void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);
bool exists(const std::string &path);
// Names in a folder, without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string &path);

// The lines of `text`, each without its newline, sorted: an environment's
// entries compared without their order, which the tests do not pin down
// (qemu's user mode hands a program its environment in reverse).
std::vector<std::string> sorted_lines(const std::string &text);

// Whether this test program runs under an emulator rather than on a machine
// of its own architecture. The emulator command of the cross build's
// toolchain file (cmake/aarch64-linux-gnu.cmake) puts VEX_TEST_EMULATOR in
// the environment of the test programs it starts; nothing sets it on a real
// machine. A test that the emulator cannot run skips there, saying why.
bool under_emulator();

// Why a test that expects the system to refuse a binary of this machine cut
// short skips under the emulator: the kernel's entry for the emulated
// machine's binaries matches the cut binary's header and starts the emulator
// on it.
inline constexpr const char *emulator_takes_cut_binaries =
    "the kernel hands a cut binary of the emulated machine to the emulator";

// `text` without the line the emulator writes to a program's error output
// when the program dies of a signal ("qemu: uncaught target signal ..."); on
// a real machine, `text` as it is.
std::string without_emulator_lines(const std::string &text);

// A forked test body that cannot make itself a subreaper, where orphans
// come back to it (prctl's EINVAL: Linux before 3.4, and qemu's user mode,
// which refuses the request), ends with this code, and the test skips with
// the reason below.
inline constexpr int no_subreaper = 77;
inline constexpr const char *no_subreaper_reason =
    "the system refuses PR_SET_CHILD_SUBREAPER (EINVAL)";

// Sets or unsets an environment variable for the scope, then puts it back.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value); // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  bool had_;
  std::string old_;
};

// What a function run in a child process left behind.
struct ChildResult {
  int status = -1; // raw wait status (Windows: the exit code)
  std::string out; // everything the child wrote on descriptor 1
  std::string err; // everything the child wrote on descriptor 2
  bool exited(int code) const;
  // Windows has no signals: there only SIGABRT matches, as the exit code 3
  // that abort() ends a program with.
  bool signalled(int sig) const;
};

// Runs `body` in a child process with descriptors 1 and 2 captured, then
// _exit(0) if `body` returns. Standard streams are flushed first.
//
// POSIX hosts fork. Windows cannot: there the test program runs itself again
// with a filter for the current test, which replays the test up to this call
// (earlier calls of the test return the results the parent saw) and then
// runs `body` with descriptors 1 and 2, in binary mode, on the capture. So
// on Windows the test must reach the call the same way in both processes,
// and the body sees the child's own fixture (its own temporary folders, for
// instance), not the parent's.
ChildResult run_in_child(const std::function<void()> &body);

// Runs a program to its end with the given arguments (argv[0] included) and
// environment (null: inherit), capturing its standard output and error.
ChildResult run_program(const std::vector<std::string> &argv,
                        const std::vector<std::string> *env = nullptr,
                        const std::string &input = "");

// As run_program, but the program started is the file `file`, whatever
// argv[0] says.
ChildResult run_program_file(const std::string &file, const std::vector<std::string> &argv,
                             const std::vector<std::string> *env = nullptr,
                             const std::string &input = "");

// The descriptors open in this process.
std::set<int> open_fds();

// Descriptors of this process that a child would inherit: on POSIX hosts
// those open and not close-on-exec; on Windows none, since the pipeline's
// children inherit only the three standard handles they are given.
std::set<int> inheritable_fds();

// The raw status of a child that exited with `code`: code << 8 on POSIX
// hosts, the exit code itself on Windows.
int exit_status(int code);

// Whether the host reports the CPU time a child used. Wine does not: it
// gives another process's times as they stood when it started.
bool child_cpu_times_reported();

// The device that discards what is written and reads as empty ("/dev/null";
// "NUL" on Windows).
extern const char *const null_device;

// The environment variable that chooses the temporary directory first
// ("TMPDIR"; on Windows "TMP"), and the separator the chosen directory ends
// with ("/"; on Windows "\\").
extern const char *const temp_dir_variable;
extern const char *const temp_dir_separator;

// A fixture base that fails a test which leaves a descriptor open that was
// not open before, or a child that nobody waited for.
class HygieneTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

private:
  std::set<int> fds_before_;
};

} // namespace vex_test
