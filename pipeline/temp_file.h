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
