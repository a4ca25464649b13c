// SPDX-License-Identifier: MIT
#include "tests/support/heap_mark.h"

#include <windows.h>

#include <psapi.h> // after windows.h, which it needs

#include <cstring>

namespace vex_test {

std::uint64_t heap_mark() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    return 0;
  return counters.PagefileUsage;
}

std::uint64_t heap_above_floor() { return heap_mark(); }

// Committed memory that is never released, and touched: Windows counts it
// when it is committed, Wine when it is first written.
bool grow_heap(std::uint64_t bytes) {
  void *block =
      VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (block == nullptr)
    return false;
  std::memset(block, 1, static_cast<std::size_t>(bytes));
  return true;
}

} // namespace vex_test
