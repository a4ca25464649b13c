// SPDX-License-Identifier: MIT
#pragma once
// Temporary files.

// The directory in which temporary files are made, chosen on the first call
// and kept for the rest of the process; it always ends in "/" (on Windows in
// "\\": the directory GetTempPathW names). Owned here.
const char *temp_directory();

// Creates an empty, closed, uniquely named file: the directory, `prefix`
// (null: "cc"), six characters chosen by mkstemps (on Windows at random,
// the file created exclusively), `suffix` (null: empty).
// Returns its name, which the caller frees. When the file cannot be made,
// prints one line on standard error and aborts.
[[nodiscard]] char *new_temp_file(const char *prefix, const char *suffix);

// new_temp_file(nullptr, suffix).
[[nodiscard]] char *new_temp_file_with_suffix(const char *suffix);

// The name new_temp_file fills in: the directory, `prefix` (null: "cc"),
// "XXXXXX", `suffix` (null: empty), in new storage the caller frees;
// create_unique_file makes the file.
[[nodiscard]] char *temp_file_template(const char *prefix, const char *suffix);

// Replaces the six "X" characters that stand before the last `suffix_length`
// bytes of `path` and creates that file, empty and closed, where no file of
// the name existed: never a name that exists, a link included. While open,
// its descriptor is close-on-exec and above 2. 0, or -1 with errno set (EINVAL
// when the six "X" are not there) and nothing left on disk.
[[nodiscard]] int create_unique_file(char *path, int suffix_length);
