// SPDX-License-Identifier: MIT
#pragma once
// Joining lists of strings.
//
// A string list is a variable-length argument list of string pointers ended
// by a null pointer; a null pointer ends the list wherever it stands, so a
// list whose first pointer is null is empty and nothing after the first null
// is read. Pieces are joined with nothing between them.

#include <cstdint>

#define VEX_SENTINEL __attribute__((sentinel))

// The sum of the lengths of the strings in the list; 0 for an empty list.
std::uint64_t joined_length(const char *first, ...) VEX_SENTINEL;

// Copies the joined list into `dest`, which must hold joined_length + 1 bytes,
// and returns `dest`. The size is not checked.
char *join_into(char *dest, ...) VEX_SENTINEL;

// Buffer used by join_into_static; null until a caller sets it.
extern char *join_buffer;

// join_into(join_buffer, list...): the caller must have pointed join_buffer at
// room enough. Returns join_buffer.
char *join_into_static(const char *first, ...) VEX_SENTINEL;

// The joined list in new storage of exactly its length + 1 bytes, from
// checked_alloc: never null; the caller releases it with free().
[[nodiscard]] char *join_strings(const char *first, ...) VEX_SENTINEL;

// join_strings of the list, then free(old) (when not null). `old` is released
// only after the new string is complete, so it may itself be in the list.
[[nodiscard]] char *rejoin(char *old, ...) VEX_SENTINEL;
