// SPDX-License-Identifier: MIT
#pragma once
// Texts for system error numbers.

// "undocumented error #" (20 bytes), at most 11 for a signed 32-bit number,
// and the terminator.
inline constexpr int error_text_size = 32;

// The host's text for a system error number, or "undocumented error #N" for a
// number the host does not know. Never null. The fallback text lives in one
// static buffer that the next call needing it overwrites.
const char *error_text(int number);

// error_text with the fallback written into `buffer` instead: it writes no
// static memory, allocates nothing and takes no lock, so a child may call it
// between its start and exec. The result is the host's constant text or
// `buffer`.
const char *error_text_into(int number, char (&buffer)[error_text_size]);
