// SPDX-License-Identifier: MIT
#include "tests/common/alloc_seam.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *old, size_t size);
void __real_free(void *p);
}

namespace {

bool counting = false;
long allocation_count = 0;
long release_count = 0;
long allowed = -1;
unsigned long last_size = 0; // allocations left before failures start; -1: never fail

// True when this allocation must fail; counts it otherwise.
bool take_allocation(size_t size) {
  last_size = size;
  if (allowed == 0) {
    errno = ENOMEM;
    return false;
  }
  if (allowed > 0)
    --allowed;
  if (counting)
    ++allocation_count;
  return true;
}

} // namespace

extern "C" {

void *__wrap_malloc(size_t size) { return take_allocation(size) ? __real_malloc(size) : nullptr; }

void *__wrap_calloc(size_t count, size_t size) {
  return take_allocation(count * size) ? __real_calloc(count, size) : nullptr;
}

void *__wrap_realloc(void *old, size_t size) {
  if (!take_allocation(size))
    return nullptr;
  // A resize counts as an allocation and, of a block that existed, a
  // release: the number of outstanding blocks does not change.
  if (old != nullptr && counting)
    ++release_count;
  return __real_realloc(old, size);
}

void __wrap_free(void *p) {
  if (p != nullptr && counting)
    ++release_count;
  __real_free(p);
}

} // extern "C"

namespace alloc_seam {

void start_counting() {
  allocation_count = release_count = 0;
  counting = true;
}

void stop_counting() { counting = false; }

long allocations() { return allocation_count; }

unsigned long last_request() { return last_size; }

long outstanding() { return allocation_count - release_count; }

void fail_after(long n) {
  // The plan ends when the process exits: the runtime's own work at exit may
  // allocate (mingw-w64's does, and recurses without end when it cannot),
  // and what happens there is not what a test checks. Handlers run in the
  // reverse order of registration, so this one runs before the runtime's.
  static bool cleared_at_exit = false;
  if (!cleared_at_exit) {
    cleared_at_exit = true;
    std::atexit(clear_failure);
  }
  allowed = n;
}

void clear_failure() { allowed = -1; }

Scope::Scope(long fail_after_n) {
  start_counting();
  fail_after(fail_after_n);
}

Scope::~Scope() {
  clear_failure();
  stop_counting();
}

} // namespace alloc_seam
