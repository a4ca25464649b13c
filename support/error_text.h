// SPDX-License-Identifier: MIT
#pragma once
// Texts for system error numbers.

// The host's text for a system error number, or "undocumented error #N" for a
// number the host does not know. Never null. The fallback text lives in one
// static buffer that the next call needing it overwrites. Safe to call in a
// child between vfork and exec: it allocates nothing and takes no lock.
const char *error_text(int number);
