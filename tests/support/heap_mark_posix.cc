// SPDX-License-Identifier: MIT
#include "tests/support/heap_mark.h"

#include <unistd.h>

extern char **environ;

namespace vex_test {

std::uint64_t heap_mark() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

std::uint64_t heap_above_floor() {
  // Measures from the address of the `environ` variable up to the current break, the floor the
  // header names.
  return heap_mark() - reinterpret_cast<std::uintptr_t>(&environ);
}

bool grow_heap(std::uint64_t bytes) {
  return sbrk(static_cast<intptr_t>(bytes)) != reinterpret_cast<void *>(-1);
}

} // namespace vex_test
