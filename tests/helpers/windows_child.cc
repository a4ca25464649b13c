// SPDX-License-Identifier: MIT
// A child program for the Windows backend's own tests. The first argument
// picks what it does:
//
//   args                 writes each argument it received, argv[0] first,
//                        as the C runtime split its wide command line, in
//                        UTF-8, each followed by a NUL byte
//   same-file PATH H...  for each handle value H (a decimal number, or
//                        "stdout" for its standard output handle) writes
//                        "1" when H is a handle of this process that names
//                        the file PATH, else "0"; then a newline
//   wrapper FLAGS PROG ARGS...
//                        starts PROG with ARGS (PROG as argv[0]) as one
//                        final stage with the stage flags FLAGS (decimal)
//                        through the pipeline, writes the stage's process
//                        id and a newline, then blocks until it is ended
//   std-handles          writes, for standard input, output and error, "x"
//                        when the system gave it that handle, else "-"
//   ctrl-z N             writes "before", the byte 0x1A, then N bytes "x"
//   temp-file            writes the temporary directory, a newline and the
//                        name of a new temporary file made there ("cc",
//                        six characters, ".o"), which it leaves

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipeline/pex.h"
#include "pipeline/temp_file.h"
#include "tests/helpers/child_host.h"
#include "tests/helpers/raw_io.h"

namespace {

using raw_io::put;

// Volume and file index: what makes a file the same file, whatever handle
// or path leads to it.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, info);
}

bool same_file(HANDLE handle, const BY_HANDLE_FILE_INFORMATION &wanted) {
  BY_HANDLE_FILE_INFORMATION info;
  return file_identity(handle, &info) && info.dwVolumeSerialNumber == wanted.dwVolumeSerialNumber &&
         info.nFileIndexHigh == wanted.nFileIndexHigh && info.nFileIndexLow == wanted.nFileIndexLow;
}

int same_file_mode(int argc, char **argv) {
  if (argc < 3)
    return 125;
  int units = MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, nullptr, 0);
  auto *path = static_cast<wchar_t *>(std::malloc(static_cast<std::size_t>(units) * 2));
  if (path == nullptr)
    return 124;
  MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, path, units);
  HANDLE own = CreateFileW(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION wanted;
  if (own == INVALID_HANDLE_VALUE || !file_identity(own, &wanted))
    return 122;
  CloseHandle(own);
  for (int i = 3; i < argc; ++i) {
    HANDLE handle = std::strcmp(argv[i], "stdout") == 0
                        ? GetStdHandle(STD_OUTPUT_HANDLE)
                        : reinterpret_cast<HANDLE>(std::strtoull(argv[i], nullptr, 10));
    put(1, same_file(handle, wanted) ? "1" : "0");
  }
  put(1, "\n");
  return 0;
}

int wrapper_mode(int argc, char **argv) {
  if (argc < 4)
    return 125;
  int flags = std::atoi(argv[2]);
  pex_pipeline *pipeline = pex_create_native(0, "windows_child", nullptr);
  int error = 0;
  const char *message =
      pex_add_stage(pipeline, flags | PEX_FINAL, argv[3], argv + 3, nullptr, nullptr, &error);
  if (message != nullptr) {
    std::fprintf(stderr, "windows_child: %s: %d\n", message, error);
    return 121;
  }
  std::printf("%d\n", pipeline->child_pids[0]);
  std::fflush(stdout);
  child_host::wait_forever();
}

// A standard handle the system did not give is null.
int std_handles_mode() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    put(1, handle != nullptr && handle != INVALID_HANDLE_VALUE ? "x" : "-");
  }
  return 0;
}

int ctrl_z_mode(int argc, char **argv) {
  if (argc < 3)
    return 125;
  put(1, "before\x1a");
  static char chunk[4096];
  std::memset(chunk, 'x', sizeof chunk);
  for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(sizeof chunk))
    put(1, chunk,
        left < static_cast<long>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk);
  return 0;
}

int temp_file_mode() {
  char *name = new_temp_file("cc", ".o");
  put(1, temp_directory());
  put(1, "\n");
  put(1, name);
  std::free(name);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  child_host::start(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "args") == 0) {
    for (int i = 0; i < argc; ++i)
      put(1, argv[i], std::strlen(argv[i]) + 1);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "same-file") == 0)
    return same_file_mode(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "wrapper") == 0)
    return wrapper_mode(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "std-handles") == 0)
    return std_handles_mode();
  if (argc >= 2 && std::strcmp(argv[1], "temp-file") == 0)
    return temp_file_mode();
  if (argc >= 2 && std::strcmp(argv[1], "ctrl-z") == 0)
    return ctrl_z_mode(argc, argv);
  put(2, "windows_child: unknown mode\n");
  return 125;
}
