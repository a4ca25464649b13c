// SPDX-License-Identifier: MIT
/* The reference on Windows: the smallest wrapper that does vex-ar's job of
 * running the tool as a child and ending with its status. It starts the
 * tool by the path vex-ar finds, with "--plugin", the plug-in's path and its
 * own arguments after them (vex-ar's "-" in front of the first argument is
 * given to it ready-made), waits, and exits with the tool's exit code;
 * nothing else. TOOL and PLUGIN are given, as wide strings, when it is
 * compiled. */
#include <wchar.h>
#include <windows.h>

int wmain(void) {
  /* The arguments as the command line holds them: after the program's
   * name, which is the first token, quoted or not. */
  const wchar_t *rest = GetCommandLineW();
  if (*rest == L'"') {
    for (++rest; *rest != L'\0' && *rest != L'"'; ++rest)
      ;
    if (*rest == L'"')
      ++rest;
  } else {
    while (*rest != L'\0' && *rest != L' ' && *rest != L'\t')
      ++rest;
  }
  static wchar_t line[32768];
  _snwprintf(line, 32767, L"\"%ls\" --plugin \"%ls\"%ls", TOOL, PLUGIN, rest);
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  GetStartupInfoW(&startup);
  if (!CreateProcessW(TOOL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  return (int)code;
}
