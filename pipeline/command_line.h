// SPDX-License-Identifier: MIT
#pragma once
// What a Windows program is started with, as plain string rules that need
// no Windows header: the command line and the files the system would hand
// to cmd.exe. The Windows backend uses them; they are built on every host,
// so that their tests run everywhere.

// The command line that the Microsoft C runtime splits back into exactly
// `argv`: arguments separated by one space; an argument that is empty or
// holds a space, tab, newline, vertical tab or double quote is put in double
// quotes, with each quote inside written as \" and each run of backslashes
// doubled where it comes before a quote (the closing one included). argv[0]
// is split by another rule (everything up to the next quote, backslashes as
// they are), so it is quoted without escapes. New storage (UTF-8) the
// caller frees; null with errno EINVAL when argv[0] holds a double quote,
// which that rule cannot carry.
[[nodiscard]] char *windows_command_line(char *const *argv);

// Whether CreateProcess could run the file `path` through cmd.exe: the last
// component ends in ".bat" or ".cmd" in any case, once the trailing dots
// and spaces the system drops are left aside, or, when it names a stream
// ("s.exe:x.bat", "x.bat::$DATA"), any of its parts between colons does. A
// drive letter's colon ("C:x.bat") names no stream. cmd.exe reads a
// command line by rules of its own ("&", "|" and "%NAME%" even inside
// quotes), which no quoting for the C runtime can keep it from.
bool windows_batch_file(const char *path);
