// SPDX-License-Identifier: MIT
#pragma once
// The measure the out-of-memory line takes its total from, for the tests
// that check the total: the program break on POSIX hosts; on Windows, which
// has none, the private memory the process has committed.

#include <cstdint>

namespace vex_test {

// The measure now.
std::uint64_t heap_mark();

// heap_mark() less the floor the line measures from when no program name
// was set: the environment-pointer variable on POSIX hosts, 0 on Windows.
std::uint64_t heap_above_floor();

// Moves the measure up by `bytes` at least; false when it cannot.
bool grow_heap(std::uint64_t bytes);

// How far the line's total may lie above a measure the child took just
// before the failing request. None on POSIX hosts, where the break stays
// put. On Windows the measure moves in pages, and printing the measure may
// make the C runtime commit a few of them for its buffers.
#if defined(_WIN32)
inline constexpr std::uint64_t heap_mark_slack = 65536;
#else
inline constexpr std::uint64_t heap_mark_slack = 0;
#endif

} // namespace vex_test
