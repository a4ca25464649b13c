// SPDX-License-Identifier: MIT
#pragma once
// Installation-relative directories: where a configured directory lies once
// the whole installation has been moved, worked out from the running
// program's own path.
//
// Unlike the rest of the system this module allocates with plain malloc and
// never ends the process: every failure returns null after releasing all it
// allocated. Strings it returns belong to the caller, who frees them. (On
// Windows the conversions to and from the system's UTF-16 come from the
// checked allocators: there running out of memory in one ends the process.)
//
// Directories are separated by "/"; on Windows by "/" and the backslash alike,
// and two components that differ only in which separators end them are the
// same component. Lists such as "PATH" are split on ":" (Windows: ";").

#include <cstdint>

// The target prefix relocated next to the program: the program's directory,
// one "../" per component of the bin prefix beyond the part it shares with
// the target, then the rest of the target. Null when any argument is null,
// when the program runs from the bin prefix itself, when the two prefixes
// share no leading component, or when an allocation fails. A bare program name
// is looked up along "PATH" first; symbolic links in the program's path are
// resolved.
[[nodiscard]] char *relocate_prefix(const char *program, const char *bin_prefix,
                                    const char *target_prefix);

// As relocate_prefix, but the program's path is used as written.
[[nodiscard]] char *relocate_prefix_unresolved(const char *program, const char *bin_prefix,
                                               const char *target_prefix);

// The two above, with the link resolution as a switch.
[[nodiscard]] char *relocate_prefix_core(const char *program, const char *bin_prefix,
                                         const char *target_prefix, bool resolve_links);

// The program's path the three above work from: `program` itself, or for a
// bare name the first executable of that name along "PATH" (the name itself
// when there is none); with symbolic links resolved when resolve_links is set
// and the path can be resolved. New storage the caller frees; null when
// `program` is null or the storage cannot be had.
[[nodiscard]] char *relocate_program_path(const char *program, bool resolve_links);

// relocate_prefix_core for a program path already worked out by
// relocate_program_path, so that several prefixes relocated for one program
// look it up and resolve it once. Null in the same cases.
[[nodiscard]] char *relocate_prefix_from_path(const char *program_path, const char *bin_prefix,
                                              const char *target_prefix);

// Splits `path` into components, each keeping the whole run of separators
// that ends it (only the last may lack one); they concatenate back to `path`. Returns a
// null-ended array of separately allocated strings, released with
// free_dir_components, or null for an empty path or a failed allocation.
// `*count` (when `count` is not null) receives the number of components on
// success only.
[[nodiscard]] char **split_dir_components(const char *path, std::int32_t *count);

// Releases each component, then the array. Accepts null.
void free_dir_components(char **components);

// The absolute path of `path` with links resolved, or a copy of `path` when it
// cannot be resolved. Null only when the copy cannot be allocated. (Windows:
// the file's final path, without the "\\?\" prefix the system gives it.)
[[nodiscard]] char *canonical_path(const char *path);

// Whether `c` separates directories on this host: "/" (Windows: "/" or the
// backslash).
constexpr bool path_is_separator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The separator to put after a directory `dir` that does not end in one:
// "/", on Windows too, but a backslash after a path in the verbatim form
// "\\?\C:\dir", in which "/" separates nothing (path_separator_to_add_dos).
const char *path_separator_to_add(const char *dir);
const char *path_separator_to_add_dos(const char *dir);

// Whether `dir` is a bare drive letter with its colon ("Z:"), which names
// the drive's current folder and so takes a name as it is, with no
// separator between. Always false on POSIX hosts.
bool path_is_bare_drive(const char *dir);

// The part of `path` after its last "/"; `path` itself when it has none.
const char *path_base_name(const char *path);

// As path_base_name, but a backslash also separates and a leading drive
// letter with its colon is skipped. The letter test ignores the locale.
const char *path_base_name_dos(const char *path);
