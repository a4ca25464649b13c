// SPDX-License-Identifier: MIT
#pragma once
// The host's own backend and the few file operations of the pipeline object
// and its streams that differ between hosts, one implementation per host:
// pex_host_posix.cc and pex_host_windows.cc. Paths are UTF-8 on every host.

#include <cstdio>

#include "pipeline/pex_backend.h"

// The backend of pex_create_native and pex_run_single: posix_backend, or
// windows_backend on Windows.
extern const pex_backend *const pex_host_backend;

// A stream on the file `path`, on a descriptor of 3 or above that no child
// started later inherits. Writing empties or creates the file; with
// `no_follow` it is opened as open_out opens a name the pipeline made
// (pipeline/pex_backend.h). Null with errno set.
[[nodiscard]] FILE *pex_open_file_stream(const char *path, bool writing, bool binary,
                                         bool no_follow);

// Removes the file `path`. 0, or -1 with errno set.
int pex_remove_file(const char *path);
