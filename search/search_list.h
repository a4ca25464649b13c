// SPDX-License-Identifier: MIT
#pragma once
// Search lists: ordered lists of directory prefixes, and the lookup of a file
// along them.
//
// A zero-filled search_list is a valid empty list. Lists only grow: no
// operation removes or frees an entry. A prefix is joined to a file name with
// nothing between them; prefixes made by splitting a colon-separated string
// always end in "/", a prefix added on its own is stored exactly as given.
//
// On Windows lists are separated by ";" instead of ":", except inside double
// quotes, which are dropped (`"C:\a;b";C:\c` holds two elements, as cmd.exe
// reads "PATH"); an element that ends in a backslash gets no "/", and one in
// the verbatim form "\\?\C:\dir" gets a backslash instead; an absolute name
// begins with "/", a backslash or a drive letter and its colon; names are
// UTF-8, converted at the system's wide calls, where the system is given
// their full paths (search/host_windows.cc).
// Callers keep ownership of the strings they pass in; the list keeps copies.

#include <cstdint>

struct search_entry {
  char *prefix;       // the entry's own copy, NUL-terminated
  search_entry *next; // null at the end
};

struct search_list {
  search_entry *entries; // first entry; null when the list is empty
  std::int32_t max_len;  // length of the longest prefix ever added; never shrinks
};

// Switches the trace lines of splitting and lookup (on standard error) on or
// off for every list. Off at start.
void search_set_trace(bool on);

// Adds a copy of `prefix` at the front when `at_front`, else at the end.
void search_list_add(search_list *list, const char *prefix, bool at_front);

// search_list_add at the end, and at the front.
void search_list_append(search_list *list, const char *prefix);
void search_list_prepend(search_list *list, const char *prefix);

// Appends one prefix per colon-separated element of `string`, with "/" made
// sure at its end; an empty element becomes "./". No element is dropped.
void search_list_from_string(const char *string, search_list *list);

// search_list_from_string on the value of the environment variable `name`
// when it is set (even to an empty value); nothing when it is unset.
void search_list_from_env(const char *name, search_list *list);

// The first path under which `name` exists, is not a directory and passes
// access(path, mode); an absolute name is only access-tested itself. Returns a
// new string the caller releases with free(), or null when nothing passes.
// Makes exactly one allocation, whatever the number of candidates (on
// Windows each candidate is converted for the system's wide calls as well).
[[nodiscard]] char *search_list_find(const search_list *list, const char *name, int mode);
