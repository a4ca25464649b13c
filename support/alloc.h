// SPDX-License-Identifier: MIT
#pragma once
// Checked allocation and the routine that ends the process.
//
// Every allocator here either returns usable storage or ends the process: it
// writes one out-of-memory line on standard error and exits with status 1.
// Storage they return belongs to the caller, who releases it with free().

#include <cstdint>

// Names the program at the front of the out-of-memory line. The string is held
// by reference and must live until the process ends. The first call also
// records the program break, from which the line's total is measured.
void set_alloc_program_name(const char *name);

// Writes the out-of-memory line for a request of `size` bytes and ends the
// process through fatal_exit(1).
[[noreturn]] void alloc_failed(std::uint64_t size);

// malloc of `size` bytes (1 when size is 0); never returns null.
[[nodiscard]] void *checked_alloc(std::uint64_t size);

// calloc of count * size zeroed bytes (one byte when either is 0); never null.
[[nodiscard]] void *checked_zalloc(std::uint64_t count, std::uint64_t size);

// realloc of `old` (malloc when null) to `size` bytes (1 when size is 0); never
// returns null. On failure the process ends and `old` is left as it was.
[[nodiscard]] void *checked_realloc(void *old, std::uint64_t size);

// A new copy of `string`, which must not be null.
[[nodiscard]] char *checked_strdup(const char *string);

// Called by fatal_exit with the exit status before the process ends, when set.
// Nothing in the programs sets it; an embedding program may.
extern void (*exit_hook)(int status);

// Runs exit_hook, if set, then exit(status): stdio buffers are flushed and
// handlers registered with atexit run.
[[noreturn]] void fatal_exit(int status);
