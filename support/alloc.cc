// SPDX-License-Identifier: MIT
#include "support/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>

#include <psapi.h> // after windows.h, which it needs
#else
#include <unistd.h>

extern char **environ;
#endif

namespace {

const char *alloc_program_name = "";

// How far the heap reaches now, the measure of the out-of-memory line's
// total. POSIX hosts: the program break. Windows has no break; there it is
// the process's commit charge, the private memory it has committed, in bytes
// (PagefileUsage, which Wine fills in as well, unlike PrivateUsage).
std::uintptr_t heap_mark() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    return 0;
  return counters.PagefileUsage;
#else
  return reinterpret_cast<std::uintptr_t>(sbrk(0));
#endif
}

// Where the total is measured from when no mark was recorded. POSIX hosts:
// the environment-pointer variable, which lives in the program's own data
// area, below the heap. Windows: nothing, so the total is all the process
// committed.
std::uintptr_t heap_floor() {
#if defined(_WIN32)
  return 0;
#else
  return reinterpret_cast<std::uintptr_t>(&environ);
#endif
}

// heap_mark at the first set_alloc_program_name; 0 until then.
std::uintptr_t alloc_heap_base = 0;

} // namespace

void (*exit_hook)(int status) = nullptr;

void set_alloc_program_name(const char *name) {
  alloc_program_name = name;
  if (alloc_heap_base == 0)
    alloc_heap_base = heap_mark();
}

void alloc_failed(std::uint64_t size) {
  std::uintptr_t base = alloc_heap_base != 0 ? alloc_heap_base : heap_floor();
  std::uint64_t total = heap_mark() - base;
  // unsigned long long: unsigned long has only 32 bits on Windows.
  std::fprintf(stderr, "\n%s%sout of memory allocating %llu bytes after a total of %llu bytes\n",
               alloc_program_name, *alloc_program_name ? ": " : "",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(total));
  fatal_exit(1);
}

void *checked_alloc(std::uint64_t size) {
  std::uint64_t n = size ? size : 1;
  if (void *p = std::malloc(n))
    return p;
  alloc_failed(n);
}

void *checked_zalloc(std::uint64_t count, std::uint64_t size) {
  if (count == 0 || size == 0)
    count = size = 1;
  // calloc itself refuses a product that overflows; that failure is reported
  // like any other, with the product taken modulo 2^64.
  if (void *p = std::calloc(count, size))
    return p;
  alloc_failed(count * size);
}

void *checked_realloc(void *old, std::uint64_t size) {
  std::uint64_t n = size ? size : 1;
  if (void *p = old ? std::realloc(old, n) : std::malloc(n))
    return p;
  alloc_failed(n);
}

char *checked_strdup(const char *string) {
  std::size_t len = std::strlen(string);
  char *copy = static_cast<char *>(checked_alloc(len + 1));
  std::memcpy(copy, string, len + 1);
  return copy;
}

void fatal_exit(int status) {
  if (exit_hook)
    exit_hook(status);
  std::exit(status);
}
