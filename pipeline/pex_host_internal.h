// SPDX-License-Identifier: MIT
#pragma once
// The few file operations of the pipeline object and its streams that
// differ between hosts, one implementation per host: pex_host_posix.cc and
// pex_host_windows.cc. Paths are UTF-8 on every host.

#include <cstdio>

// Replaces the six "X" that come before the last `suffix_length` characters
// of `name` and creates that file, new and empty, then closes it. Refuses to
// take over any existing name, a link included. Returns 0; or -1 with errno
// set (EINVAL when the six "X" are not there), and `name` undefined.
[[nodiscard]] int pex_make_unique_file(char *name, int suffix_length);

// A stream on the file `path`, on a descriptor of 3 or above that no child
// started later inherits. Writing empties or creates the file; with
// `no_follow` it is opened as open_out opens a name the pipeline made
// (pipeline/pex_record.h). Null with errno set.
[[nodiscard]] FILE *pex_open_file_stream(const char *path, bool writing, bool binary,
                                         bool no_follow);

// Removes the file `path`. 0, or -1 with errno set.
int pex_remove_file(const char *path);
