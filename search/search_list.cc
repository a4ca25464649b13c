// SPDX-License-Identifier: MIT
#include "search/search_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/host_internal.h"
#include "search/relocate.h"
#include "support/alloc.h"
#include "support/dos_path_internal.h"
#include "support/env.h"

namespace {

bool search_trace = false;

} // namespace

// max_len is raised before the entry exists, so a lookup's buffer always has
// room for the longest prefix plus the name.
void search_list_add(search_list *list, const char *prefix, bool at_front) {
  std::size_t len = std::strlen(prefix);
  if (len > static_cast<std::size_t>(list->max_len))
    list->max_len = static_cast<std::int32_t>(len);

  auto *entry = static_cast<search_entry *>(checked_alloc(sizeof(search_entry)));
  entry->prefix = checked_strdup(prefix);
  entry->next = nullptr;

  if (at_front) {
    entry->next = list->entries;
    list->entries = entry;
    return;
  }
  search_entry **link = &list->entries;
  while (*link != nullptr)
    link = &(*link)->next;
  *link = entry;
}

void search_set_trace(bool on) { search_trace = on; }

void search_list_append(search_list *list, const char *prefix) {
  search_list_add(list, prefix, /*at_front=*/false);
}

void search_list_prepend(search_list *list, const char *prefix) {
  search_list_add(list, prefix, /*at_front=*/true);
}

namespace {

// The first entry of the path list `string`, copied to `work` (room for
// the whole string): up to the first ':' (Windows: ';', except inside the
// double quotes that Windows drops, as cmd.exe does). Returns where the next
// entry begins, or null after the last.
const char *next_list_entry(const char *string, char *work, std::size_t *len) {
  if constexpr (dos_paths)
    return dos_path_list_next(string, work, len);
  const char *end = std::strchr(string, path_list_separator);
  *len = end ? static_cast<std::size_t>(end - string) : std::strlen(string);
  std::memcpy(work, string, *len);
  return end != nullptr ? end + 1 : nullptr;
}

} // namespace

void search_list_from_string(const char *string, search_list *list) {
  std::size_t total = std::strlen(string);
  // The longest prefix is the whole string plus an added "/"; "./" for an
  // empty element needs 3 bytes with the terminator.
  char *work = static_cast<char *>(checked_alloc(total + 3));

  if (search_trace)
    std::fprintf(stderr, "Convert string '%s' into prefixes, separator = '%c'\n", string,
                 path_list_separator);

  for (const char *start = string; start != nullptr;) {
    std::size_t len = 0;
    start = next_list_entry(start, work, &len);

    if (len == 0) {
      std::memcpy(work, "./", 3);
    } else {
      if (!path_is_separator(work[len - 1])) {
        work[len] = '\0';
        char separator = path_separator_to_add(work)[0];
        work[len++] = separator;
      }
      work[len] = '\0';
    }

    if (search_trace)
      std::fprintf(stderr, "  - add prefix: %s\n", work);
    search_list_add(list, work, /*at_front=*/false);
  }
  std::free(work);
}

void search_list_from_env(const char *name, search_list *list) {
  char *owned;
  if (const char *value = env_value(name, &owned))
    search_list_from_string(value, list);
  std::free(owned);
}

char *search_list_find(const search_list *list, const char *name, int mode) {
  if (search_trace)
    std::fprintf(stderr, "Looking for '%s'\n", name);

  std::size_t name_len = std::strlen(name);
  // One buffer for every candidate; the one that holds the hit is the result.
  char *buf =
      static_cast<char *>(checked_alloc(static_cast<std::uint64_t>(list->max_len) + name_len + 1));

  if (path_is_absolute(name)) {
    // Only the access test: an absolute name that is a directory is found.
    if (path_access(name, mode)) {
      std::memcpy(buf, name, name_len + 1);
      if (search_trace)
        std::fprintf(stderr, "  - found: absolute path\n");
      return buf;
    }
    if (search_trace)
      std::fprintf(stderr, "  - failed to locate using absolute path\n");
  } else {
    for (const search_entry *e = list->entries; e != nullptr; e = e->next) {
      std::size_t prefix_len = std::strlen(e->prefix);
      std::memcpy(buf, e->prefix, prefix_len);
      std::memcpy(buf + prefix_len, name, name_len + 1);
      path_kind kind = path_kind_of(buf);
      if (kind != path_kind::none && kind != path_kind::directory && path_access(buf, mode))
        return buf;
    }
  }

  if (search_trace && list->entries == nullptr)
    std::fprintf(stderr, "  - failed: no entries in prefix list\n");
  std::free(buf);
  return nullptr;
}
