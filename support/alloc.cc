#include "support/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;

namespace {

const char *alloc_program_name = "";

// The program break at the first set_alloc_program_name; null until then.
void *alloc_heap_base = nullptr;

} // namespace

void (*exit_hook)(int status) = nullptr;

void set_alloc_program_name(const char *name) {
  alloc_program_name = name;
  if (alloc_heap_base == nullptr)
    alloc_heap_base = sbrk(0);
}

void alloc_failed(std::uint64_t size) {
  // Without a recorded break, the environment-pointer variable stands in: it
  // lives in the program's own data area, below the heap.
  const char *base = alloc_heap_base ? static_cast<const char *>(alloc_heap_base)
                                     : reinterpret_cast<const char *>(&environ);
  std::uint64_t total = reinterpret_cast<std::uintptr_t>(sbrk(0)) -
                        reinterpret_cast<std::uintptr_t>(base);
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
               alloc_program_name, *alloc_program_name ? ": " : "",
               static_cast<unsigned long>(size), static_cast<unsigned long>(total));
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
