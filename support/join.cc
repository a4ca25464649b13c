// SPDX-License-Identifier: MIT
#include "support/join.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

// join_into_static copies into whatever this points at, so it must first be set to storage of at
// least joined_length(...) + 1 bytes.
char *join_buffer = nullptr;

namespace {

// The list begins with `first` and continues in `rest` up to the first null.
std::uint64_t measure(const char *first, va_list rest) {
  std::uint64_t total = 0;
  // Lengths are summed up to the first null argument, without the terminator: "ab", "c", null
  // gives 3.
  for (const char *s = first; s != nullptr; s = va_arg(rest, const char *))
    total += std::strlen(s);
  return total;
}

char *copy_list(char *dest, const char *first, va_list rest) {
  char *out = dest;
  for (const char *s = first; s != nullptr; s = va_arg(rest, const char *)) {
    std::size_t len = std::strlen(s);
    std::memcpy(out, s, len);
    out += len;
  }
  *out = '\0';
  return dest;
}

// Two passes over the same list: measure, allocate once, copy.
char *join_list(const char *first, va_list args) {
  // measure consumes `args`, so this copy replays the same list for copy_list.
  va_list again;
  va_copy(again, args);
  char *result = static_cast<char *>(checked_alloc(measure(first, args) + 1));
  copy_list(result, first, again);
  va_end(again);
  return result;
}

} // namespace

std::uint64_t joined_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  std::uint64_t total = measure(first, args);
  va_end(args);
  return total;
}

char *join_into(char *dest, ...) {
  va_list args;
  va_start(args, dest);
  // The strings start after the named parameter, so the first one is read here; rejoin does the
  // same.
  const char *first = va_arg(args, const char *);
  copy_list(dest, first, args);
  va_end(args);
  return dest;
}

char *join_into_static(const char *first, ...) {
  va_list args;
  va_start(args, first);
  copy_list(join_buffer, first, args);
  va_end(args);
  return join_buffer;
}

char *join_strings(const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = join_list(first, args);
  va_end(args);
  return result;
}

char *rejoin(char *old, ...) {
  va_list args;
  va_start(args, old);
  const char *first = va_arg(args, const char *);
  char *result = join_list(first, args);
  va_end(args);
  // `old` is freed only after the join, so it may itself be one of the joined strings, as in
  // rejoin(s, s, "x", nullptr).
  std::free(old);
  return result;
}
