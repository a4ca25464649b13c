// SPDX-License-Identifier: MIT
#pragma once
// What the search lists and the relocation do differently on each host: how
// paths and path lists are spelt, and the few file-system calls they make.
// The spelling is decided here, from the host check VEX_DOS_PATHS
// (cmake/libc.cmake), inline: the relocation tests every character of a
// path with it. The calls have one implementation per host, host_posix.cc
// and host_windows.cc; the rest of the module is the same everywhere. Paths
// are UTF-8 on every host; the Windows side converts them at the system's
// wide calls (support/wide.h). (canonical_path, which callers use too, is
// declared in search/relocate.h and defined in the host files.)

#if !defined(VEX_DOS_PATHS)
#error "the build must pass the host checks (VEX_DOS_PATHS)"
#endif

#include "search/relocate.h"

inline constexpr bool dos_paths = VEX_DOS_PATHS != 0;

// path_is_separator (search/relocate.h) decides by the compiler's own mark
// of the host, which must agree with the build's.
static_assert(path_is_separator('\\') == dos_paths);

// The character between the entries of "PATH" and of the lists made by
// search_list_from_string: ':' (Windows: ';').
inline constexpr char path_list_separator = dos_paths ? ';' : ':';

// Whether `path` is absolute: it begins with "/" (Windows: with "/" or a
// backslash, which takes in a UNC path "\\server\share\...", or with a drive
// letter and its colon).
bool path_is_absolute(const char *path);

// The name part of `path`: path_base_name (Windows: path_base_name_dos).
const char *path_host_base_name(const char *path);

// What a path names, links followed: nothing (or nothing that can be
// examined), a directory, a regular file, or something else (a device, a
// FIFO, a socket). Windows knows no "something else" among files.
enum class path_kind { none, directory, regular, other };
[[nodiscard]] path_kind path_kind_of(const char *path);

// Whether access(path, mode) passes for `mode` R_OK, W_OK or X_OK (or them
// combined). Windows keeps neither execute nor read permission in a file's
// attributes: there a file that exists passes R_OK and X_OK, and W_OK unless
// it is read-only.
[[nodiscard]] bool path_access(const char *path, int mode);
