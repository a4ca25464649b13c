// SPDX-License-Identifier: MIT
// The Windows side of the fake tool. It starts at wmain (linked with
// -municode) and turns its UTF-16 arguments and the system's environment
// block into UTF-8 first, so that what it records is exactly what the
// wrapper passed, whatever the ANSI code page could spell. Descriptors are
// the C runtime's, all in binary mode.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tests/driver/fake_tool.h"

namespace {

// `wide` as new UTF-8 storage, never freed: the program is short-lived.
// Exit code 126 when the text is not valid UTF-16.
char *utf8(const wchar_t *wide) {
  int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0)
    _exit(126);
  auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(bytes)));
  if (text == nullptr || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text, bytes,
                                             nullptr, nullptr) != bytes)
    _exit(126);
  return text;
}

wchar_t *wide(const char *text) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0)
    _exit(126);
  auto *result = static_cast<wchar_t *>(std::malloc(static_cast<std::size_t>(units) * 2));
  if (result == nullptr ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, result, units) != units)
    _exit(126);
  return result;
}

} // namespace

extern "C" int wmain(int argc, wchar_t **wide_argv) {
  for (int fd = 0; fd <= 2; ++fd)
    _setmode(fd, _O_BINARY);
  auto **argv =
      static_cast<char **>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char *)));
  for (int i = 0; i < argc; ++i)
    argv[i] = utf8(wide_argv[i]);
  // The system's block: "NAME=value" strings one after the other, ended by
  // an empty one.
  wchar_t *block = GetEnvironmentStringsW();
  std::size_t count = 0;
  for (const wchar_t *e = block; *e != L'\0'; e += std::wcslen(e) + 1)
    ++count;
  auto **env = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
  if (argv == nullptr || env == nullptr)
    _exit(126);
  std::size_t i = 0;
  for (const wchar_t *e = block; *e != L'\0'; e += std::wcslen(e) + 1)
    env[i++] = utf8(e);
  return fake_tool_main(argc, argv, env);
}

int fake_open_fds(int *fds, int max) {
  int count = 0;
  for (int fd = 0; fd < 2048 && count < max; ++fd)
    if (_get_osfhandle(fd) != -1)
      fds[count++] = fd;
  return count;
}

int fake_create(const char *path) {
  int fd = _wopen(wide(path), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0)
    _exit(121);
  return fd;
}

void fake_put(int fd, const char *data, std::size_t len) {
  while (len > 0) {
    int n = _write(fd, data, static_cast<unsigned>(len));
    if (n <= 0)
      _exit(120);
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

void fake_close(int fd) { _close(fd); }

void fake_echo() {
  char buf[4096];
  int n;
  while ((n = _read(0, buf, sizeof buf)) > 0)
    fake_put(1, buf, static_cast<std::size_t>(n));
}

void fake_block_after_pidfile(const char *pidfile) {
  // Written under another name first, so that a reader never sees it half.
  std::size_t length = std::strlen(pidfile);
  auto *partial = static_cast<char *>(std::malloc(length + 2));
  if (partial == nullptr)
    _exit(124);
  std::memcpy(partial, pidfile, length);
  std::memcpy(partial + length, "~", 2);
  int out = fake_create(partial);
  char number[16];
  int digits = std::snprintf(number, sizeof number, "%lu", GetCurrentProcessId());
  fake_put(out, number, static_cast<std::size_t>(digits));
  fake_close(out);
  if (!MoveFileExW(wide(partial), wide(pidfile), MOVEFILE_REPLACE_EXISTING))
    _exit(124);
  for (;;)
    Sleep(INFINITE);
}

void fake_end_by_signal(unsigned long) { _exit(125); }

// The exception goes unhandled, and the process ends with its code as a
// crashing program does; the filter only keeps the system from offering a
// debugger first (Wine starts one, which writes to standard error).
void fake_end_by_exception(unsigned long value) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS *) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  RaiseException(static_cast<DWORD>(value), EXCEPTION_NONCONTINUABLE, 0, nullptr);
  _exit(123);
}

void fake_exit(unsigned long code) { ExitProcess(static_cast<UINT>(code)); }
