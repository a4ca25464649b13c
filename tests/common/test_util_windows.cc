// SPDX-License-Identifier: MIT
// The Windows side of test_util.h: folders under GetTempPathW, the read-only
// attribute for file modes, the environment through both the C runtime and
// the system, child runs that replay the current test in a new process, and
// the C runtime's descriptors.

#include "tests/common/test_util.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vex_test {

namespace {

std::wstring widen(const std::string &text) {
  if (text.empty())
    return std::wstring();
  int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string narrow(const std::wstring &wide) {
  if (wide.empty())
    return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes,
                      nullptr, nullptr);
  return text;
}

// Folders made by TempDir in this process and not yet removed. A replaying
// child ends with _exit in the middle of its test, so it removes its own
// folders itself before it goes.
std::vector<std::string> &live_temp_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  // Read-only files and folders would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(fs_path(path), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(fs_path(path), ec);
}

// A handle closed on destruction.
class Handle {
public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE)
      CloseHandle(h_);
    h_ = h;
  }

private:
  HANDLE h_;
};

// Everything left to read on `pipe`.
std::string read_all(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  return text;
}

// A pipe whose read end stays here and whose write end is inheritable.
bool capture_pipe(Handle &read_end, Handle &write_end) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &inherit, 0))
    return false;
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  read_end.reset(r);
  write_end.reset(w);
  return true;
}

// Starts `command_line` with `in`, `out` and `err` as its standard handles,
// feeds it `input`, and collects its output, error output and exit code.
// Every other handle this process lets children inherit is inherited too:
// the tests run one thing at a time.
ChildResult run_process(const std::wstring &application, std::wstring command_line,
                        const wchar_t *environment, const std::string &input,
                        bool capture_standard) {
  ChildResult result;
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (!capture_pipe(in_read, in_write) || !capture_pipe(out_read, out_write) ||
      !capture_pipe(err_read, err_write)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return result;
  }
  SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.get();
  Handle null_device;
  if (capture_standard) {
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
  } else {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    null_device.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
    startup.hStdOutput = null_device.get();
    startup.hStdError = null_device.get();
  }
  PROCESS_INFORMATION process;
  std::fflush(nullptr);
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0,
                      const_cast<wchar_t *>(environment), nullptr, &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return result;
  }
  Handle process_handle(process.hProcess), thread_handle(process.hThread);
  // Our copies of the child's ends go, so that end of file comes when the
  // child ends.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  null_device.reset();

  std::thread error_reader([&] { result.err = read_all(err_read.get()); });
  DWORD written;
  if (!input.empty())
    WriteFile(in_write.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  in_write.reset();
  result.out = read_all(out_read.get());
  error_reader.join();
  WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_handle.get(), &code);
  result.status = static_cast<int>(code);
  return result;
}

// "C:\dir\x.exe" with the quotes the C runtime needs around a path that
// may hold spaces. A path holds no quote and never ends in a backslash.
std::wstring quoted_path(const std::wstring &path) { return L"\"" + path + L"\""; }

std::wstring own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The replay: the variable that tells a child which call of its test to run
// for real ("INDEX OUT ERR": the call's index and the two capture handles),
// and the results of the earlier calls, which come on its standard input.
constexpr const char *replay_variable = "VEX_TEST_RUN_IN_CHILD";

std::string serialize(const std::vector<ChildResult> &results) {
  std::string text;
  for (const ChildResult &r : results)
    text += std::to_string(r.status) + " " + std::to_string(r.out.size()) + " " +
            std::to_string(r.err.size()) + "\n" + r.out + r.err;
  return text;
}

std::vector<ChildResult> deserialize(const std::string &text) {
  std::vector<ChildResult> results;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ChildResult r;
    std::size_t out_size = 0, err_size = 0;
    int used = 0;
    if (std::sscanf(text.c_str() + pos, "%d %zu %zu\n%n", &r.status, &out_size, &err_size, &used) !=
        3)
      break;
    pos += static_cast<std::size_t>(used);
    r.out = text.substr(pos, out_size);
    pos += out_size;
    r.err = text.substr(pos, err_size);
    pos += err_size;
    results.push_back(r);
  }
  return results;
}

// Per test: how many run_in_child calls it made so far, and what they gave.
struct CallLog {
  const ::testing::TestInfo *test = nullptr;
  int calls = 0;
  std::vector<ChildResult> results;
};

CallLog &call_log() {
  static CallLog log;
  const ::testing::TestInfo *current = ::testing::UnitTest::GetInstance()->current_test_info();
  if (log.test != current) {
    log.test = current;
    log.calls = 0;
    log.results.clear();
  }
  return log;
}

// In a replaying child: points descriptors 1 and 2 (and the system's
// standard handles) at the capture handles, in binary mode, as a forked
// child writes its bytes unchanged.
void switch_to_capture(HANDLE out, HANDLE err) {
  std::fflush(nullptr);
  const HANDLE handles[2] = {out, err};
  for (int fd = 1; fd <= 2; ++fd) {
    int target = _open_osfhandle(reinterpret_cast<intptr_t>(handles[fd - 1]), _O_BINARY);
    _dup2(target, fd);
    _close(target);
    _setmode(fd, _O_BINARY);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}

} // namespace

TempDir::TempDir() : owner_(static_cast<int>(GetCurrentProcessId())) {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    ADD_FAILURE() << "GetTempPathW: " << GetLastError();
    return;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = std::wstring(base, length) + L"vex-test-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++counter);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = narrow(candidate);
      live_temp_dirs().push_back(path_);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  ADD_FAILURE() << "CreateDirectoryW: " << GetLastError();
}

TempDir::~TempDir() {
  if (path_.empty() || owner_ != static_cast<int>(GetCurrentProcessId()))
    return;
  std::erase(live_temp_dirs(), path_);
  remove_tree(path_);
}

void write_file(const std::string &path, const std::string &content, int mode) {
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
  out.close();
  ASSERT_TRUE(out.good()) << path;
  // The one mode bit Windows keeps: whether the owner may write.
  ASSERT_TRUE(SetFileAttributesW(widen(path).c_str(), (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL
                                                                         : FILE_ATTRIBUTE_READONLY))
      << path;
}

bool exists(const std::string &path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The C runtime's copy of the environment (getenv) and the system's (what a
// child inherits) are both set.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const wchar_t *old = _wgetenv(widen(name).c_str());
  had_ = old != nullptr;
  if (had_)
    old_ = narrow(old);
  std::wstring wide_name = widen(name);
  if (value) {
    std::wstring wide_value = widen(value);
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    _wputenv_s(wide_name.c_str(), L"");
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

ScopedEnv::~ScopedEnv() {
  std::wstring wide_name = widen(name_);
  std::wstring wide_value = widen(old_);
  _wputenv_s(wide_name.c_str(), had_ ? wide_value.c_str() : L"");
  SetEnvironmentVariableW(wide_name.c_str(), had_ ? wide_value.c_str() : nullptr);
}

bool ChildResult::exited(int code) const { return status == code; }

bool ChildResult::signalled(int sig) const { return sig == SIGABRT && status == 3; }

ChildResult run_in_child(const std::function<void()> &body) {
  CallLog &log = call_log();
  const int index = log.calls++;

  if (const char *replay = std::getenv(replay_variable)) {
    int target = -1;
    unsigned long long out = 0, err = 0;
    std::sscanf(replay, "%d %llu %llu", &target, &out, &err);
    if (log.results.empty() && index < target) {
      _setmode(0, _O_BINARY);
      log.results = deserialize(read_all(GetStdHandle(STD_INPUT_HANDLE)));
    }
    if (index < target && static_cast<std::size_t>(index) < log.results.size())
      return log.results[static_cast<std::size_t>(index)];
    if (index == target) {
      for (const std::string &dir : live_temp_dirs())
        remove_tree(dir);
      switch_to_capture(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out)),
                        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(err)));
      body();
      std::fflush(nullptr);
      _exit(0);
    }
    // The test took another road than in the parent: nothing to replay.
    return ChildResult{};
  }

  const ::testing::TestInfo *test = log.test;
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

  // The capture handles reach the child by inheritance; their values go in
  // the variable. The child's own standard output and error, where its
  // GoogleTest reports go, are the null device.
  Handle out_read, out_write, err_read, err_write;
  if (!capture_pipe(out_read, out_write) || !capture_pipe(err_read, err_write)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return ChildResult{};
  }
  std::string value = std::to_string(index) + " " +
                      std::to_string(reinterpret_cast<uintptr_t>(out_write.get())) + " " +
                      std::to_string(reinterpret_cast<uintptr_t>(err_write.get()));
  ChildResult result;
  {
    ScopedEnv replay(replay_variable, value.c_str());
    std::wstring program = own_program();
    std::thread out_thread([&] { result.out = read_all(out_read.get()); });
    std::thread err_thread([&] { result.err = read_all(err_read.get()); });
    result.status = run_process(program, quoted_path(program) + L" " + widen(filter), nullptr,
                                serialize(log.results), /*capture_standard=*/false)
                        .status;
    // The child has ended; with our copies of the write ends closed the
    // readers see end of file.
    out_write.reset();
    err_write.reset();
    out_thread.join();
    err_thread.join();
  }
  log.results.push_back(result);
  return result;
}

ChildResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> *env,
                        const std::string &input) {
  return run_program_file(argv.at(0), argv, env, input);
}

ChildResult run_program_file(const std::string &file, const std::vector<std::string> &argv,
                             const std::vector<std::string> *env, const std::string &input) {
  // Each argument quoted by the C runtime's rules, so that the program
  // splits its command line back into exactly these arguments.
  std::wstring command_line;
  for (const std::string &arg : argv) {
    if (!command_line.empty())
      command_line += L' ';
    std::wstring wide = widen(arg);
    if (!wide.empty() && wide.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      command_line += wide;
      continue;
    }
    command_line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : wide) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      command_line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      command_line += c;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
  }
  std::wstring block;
  if (env != nullptr) {
    for (const std::string &entry : *env)
      block += widen(entry) + L'\0';
    block += L'\0';
  }
  return run_process(widen(file), command_line, env != nullptr ? block.c_str() : nullptr,
                     input, /*capture_standard=*/true);
}

std::set<int> open_fds() {
  // The C runtime's table holds at most 2048 descriptors.
  std::set<int> fds;
  for (int fd = 0; fd < 2048; ++fd)
    if (_get_osfhandle(fd) != -1)
      fds.insert(fd);
  return fds;
}

std::set<int> inheritable_fds() { return {}; }

int exit_status(int code) { return code; }

bool child_cpu_times_reported() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

const char *const null_device = "NUL";
const char *const temp_dir_variable = "TMP";
const char *const temp_dir_separator = "\\";

void HygieneTest::SetUp() { fds_before_ = open_fds(); }

// Windows keeps no zombie: a child nobody waited for shows only as a handle,
// so only the descriptors are compared.
void HygieneTest::TearDown() {
  EXPECT_EQ(open_fds(), fds_before_) << "a descriptor was leaked or closed by the test";
}

} // namespace vex_test
