// SPDX-License-Identifier: MIT
#include "tests/helpers/child_host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cwchar>

#include "tests/helpers/raw_io.h"

// The C runtime's own split of the wide command line, the one a program's
// wmain receives; declared by no public header.
struct vex_startupinfo {
  int newmode;
};
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int glob,
                              vex_startupinfo *info);

namespace {

// `wide` in UTF-8, in storage that lives as long as the program.
char *utf8(const wchar_t *wide) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(bytes)));
  if (text == nullptr)
    _exit(124);
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, bytes, nullptr, nullptr);
  return text;
}

// Under Wine: entries its loader adds to every process's environment.
bool added_by_wine(const wchar_t *entry) {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine &&
         (std::wcsncmp(entry, L"WINE", 4) == 0 || std::wcsncmp(entry, L"SystemDrive=", 12) == 0 ||
          std::wcsncmp(entry, L"SystemRoot=", 11) == 0);
}

} // namespace

namespace child_host {

void start(int &argc, char **&argv) {
  for (int fd = 0; fd <= 2; ++fd)
    _setmode(fd, _O_BINARY);
  int count = 0;
  wchar_t **wide_argv = nullptr;
  wchar_t **wide_env = nullptr;
  vex_startupinfo info = {0};
  if (__wgetmainargs(&count, &wide_argv, &wide_env, /*glob=*/0, &info) < 0)
    _exit(124);
  auto **args =
      static_cast<char **>(std::malloc((static_cast<std::size_t>(count) + 1) * sizeof(char *)));
  if (args == nullptr)
    _exit(124);
  for (int i = 0; i < count; ++i)
    args[i] = utf8(wide_argv[i]);
  args[count] = nullptr;
  argc = count;
  argv = args;
}

long user_milliseconds() {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user))
    return 0;
  unsigned long long units =
      (static_cast<unsigned long long>(user.dwHighDateTime) << 32) | user.dwLowDateTime;
  return static_cast<long>(units / 10000);
}

void kill_self(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  _exit(123);
}

void wait_forever() {
  for (;;)
    Sleep(INFINITE);
}

void note_term_and_wait(const char *) {
  raw_io::put(1, "ready\n");
  wait_forever();
}

void print_environment() {
  wchar_t *block = GetEnvironmentStringsW();
  for (const wchar_t *entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // The system's own per-drive entries ("=C:=C:\dir") are not the
    // program's environment.
    if (entry[0] == L'=' || added_by_wine(entry))
      continue;
    char *text = utf8(entry);
    raw_io::put(1, text);
    raw_io::put(1, "\n");
    std::free(text);
  }
  FreeEnvironmentStringsW(block);
}

} // namespace child_host
