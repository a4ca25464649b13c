// SPDX-License-Identifier: MIT
#pragma once
// The environment, read as UTF-8 on every host. POSIX hosts hand out the
// environment's own bytes; Windows keeps the environment as UTF-16, so there
// the value is converted (support/wide.h) into new storage.

// The value of the environment variable `name`, or null when it is unset; set
// to the empty string counts as set. When the value had to be converted,
// `*owned` receives its storage, which the caller releases with free() after
// its last use of the value; otherwise `*owned` is null and the value is the
// environment's own. On Windows a value that is not valid UTF-16 counts as
// unset, and running out of memory ends the process (support/alloc.h).
[[nodiscard]] const char *env_value(const char *name, char **owned);
