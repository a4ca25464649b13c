// SPDX-License-Identifier: MIT
#pragma once
// How Windows spells path lists and verbatim paths: plain string rules that
// need no Windows header. They are built on every host, so that their tests
// run everywhere; only a Windows build uses them.

#include <cstddef>

// Copies the first entry of `list`, a Windows path list such as "PATH", to
// `out` and returns where the next entry begins, or null when this one was
// the last. Entries are separated by ";", except inside double quotes, and
// the quotes are not part of the entry, as cmd.exe reads "PATH":
// `"C:\a;b";C:\c` holds `C:\a;b` and `C:\c`. An empty list is one empty
// entry; a quote left open runs to the end. `out` needs room for
// strlen(list) + 1 bytes; `*length` receives the entry's length.
const char *dos_path_list_next(const char *list, char *out, std::size_t *length);

// Whether `path` has the verbatim form "\\?\...", which the system takes
// literally: "/" separates nothing in it, and "." and ".." are names.
bool dos_path_is_verbatim(const char *path);

// Whether `path` begins with a drive letter and its colon ("C:", "z:x").
// The letter test ignores the locale.
bool dos_path_has_drive(const char *path);

// Whether `path` is a drive letter and its colon and nothing more ("Z:"). It
// names that drive's current folder: a name joined to it ("Z:ar.exe") is
// looked for there, where "Z:/" would be the drive's root.
bool dos_path_is_bare_drive(const char *path);
