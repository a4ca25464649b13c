// SPDX-License-Identifier: MIT
#pragma once
// Freeing a search list. The programs never free theirs (a list lives until
// the process ends), so the library has no such call; the tests and the fuzz
// targets free their lists so that the leak checker keeps watching
// everything else.

#include <cstdlib>

#include "search/search_list.h"

namespace vex_test {

// Frees every entry and its prefix, and leaves `list` empty.
inline void release_search_list(search_list &list) {
  for (search_entry *e = list.entries; e != nullptr;) {
    search_entry *next = e->next;
    std::free(e->prefix);
    std::free(e);
    e = next;
  }
  list = search_list{};
}

} // namespace vex_test
