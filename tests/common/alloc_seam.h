// SPDX-License-Identifier: MIT
#pragma once
// A seam on malloc, calloc, realloc and free for the tests, made with the
// linker's --wrap: only calls from objects linked into the test executable
// (the product's libraries and the test code) pass through it, never those
// of the C++ runtime or GoogleTest. The product itself carries no hook.
//
// Link a test with vex_wrap_alloc(target) in CMake to get it.

namespace alloc_seam {

// Starts counting allocations and releases from zero.
void start_counting();
// Stops counting; the counts stay readable.
void stop_counting();
// Allocations (malloc, calloc, realloc) made while counting.
long allocations();
// The byte count of the last allocation request that reached the seam
// (count * size for calloc), counting or not.
unsigned long last_request();
// Blocks allocated minus blocks released while counting.
long outstanding();

// The next `n` allocations succeed and every one after them fails with
// ENOMEM, until clear_failure(). fail_after(0) fails the very next one.
void fail_after(long n);
void clear_failure();

// Counting, with failure after `n`, for the scope.
class Scope {
public:
  explicit Scope(long fail_after_n = -1);
  ~Scope();
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

} // namespace alloc_seam
