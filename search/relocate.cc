// SPDX-License-Identifier: MIT
#include "search/relocate.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "search/host_internal.h"
#include "support/dos_path_internal.h"
#include "support/env.h"

namespace {

// The largest scratch buffer for the search along "PATH" that lives on the
// stack; a larger one comes from the heap.
constexpr std::size_t stack_scratch_size = 4031;

// A plain-malloc copy of `len` bytes of `s` with a terminator; null on failure.
char *copy_bytes(const char *s, std::size_t len) {
  auto *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr)
    return nullptr;
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// An executable regular file, following symbolic links.
bool is_executable_file(const char *path) {
  return path_access(path, X_OK) && path_kind_of(path) == path_kind::regular;
}

// Looks `name` up along `path_value` using `scratch`, which holds at least
// strlen(name) + max(2, strlen(path_value) + 1) + 1 bytes. Returns `scratch`
// holding the first executable candidate, or null when none is.
const char *search_path(const char *name, const char *path_value, char *scratch) {
  std::size_t name_len = std::strlen(name);
  const char *start = path_value;
  for (;;) {
    const char *end = std::strchr(start, path_list_separator);
    std::size_t len = end ? static_cast<std::size_t>(end - start) : std::strlen(start);
    if (len == 0) {
      std::memcpy(scratch, "./", 2);
      len = 2;
    } else {
      std::memcpy(scratch, start, len);
      if (!path_is_separator(scratch[len - 1]))
        scratch[len++] = '/';
    }
    std::memcpy(scratch + len, name, name_len + 1);
    if (is_executable_file(scratch))
      return scratch;
    if (end == nullptr)
      return nullptr;
    start = end + 1;
  }
}

// The length of the component that starts at `s`: its name and the whole
// run of separators that ends it, as split_dir_components cuts them.
std::size_t component_length(const char *s) {
  const char *end = s;
  while (*end != '\0' && !path_is_separator(*end))
    ++end;
  while (path_is_separator(*end))
    ++end;
  return static_cast<std::size_t>(end - s);
}

// Whether the `len` bytes at `a` and at `b` spell the same component: equal
// bytes, where any two separators count as equal (on Windows "/" and the
// backslash, so that "bin\" of the program's own path matches "bin/" of a
// configured directory).
bool same_component(const char *a, const char *b, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i)
    if (a[i] != b[i] && !(path_is_separator(a[i]) && path_is_separator(b[i])))
      return false;
  return true;
}

std::int32_t count_components(const char *s) {
  std::int32_t n = 0;
  for (; *s != '\0'; s += component_length(s))
    ++n;
  return n;
}

// Steps `*a` and `*b` over their leading components while they are equal,
// at most `limit` of them; returns how many were equal.
std::int32_t skip_common_components(const char **a, const char **b, std::int32_t limit) {
  std::int32_t n = 0;
  while (n < limit) {
    std::size_t len = component_length(*a);
    if (component_length(*b) != len || !same_component(*a, *b, len))
      break;
    *a += len;
    *b += len;
    ++n;
  }
  return n;
}

} // namespace

namespace {

// The program's path made whole: with its links resolved, or copied as it
// is.
char *full_path(const char *path, bool resolve_links) {
  return resolve_links ? canonical_path(path) : copy_bytes(path, std::strlen(path));
}

// Looks the bare name `program` up along `path_value` and makes the path
// found (or the name, when nothing is found) whole. Its own function, never
// inlined, so that the scratch buffer takes room on the stack only when
// there is a search to make: every page of stack is a page the programs'
// start-up may have to fault in.
[[gnu::noinline]] char *full_path_along(const char *program, const char *path_value,
                                        bool resolve_links) {
  std::size_t path_len = std::strlen(path_value);
  std::size_t n = std::strlen(program) + (path_len + 1 > 2 ? path_len + 1 : 2) + 1;
  char stack_scratch[stack_scratch_size];
  char *scratch = stack_scratch;
  char *heap_scratch = nullptr;
  if (n > stack_scratch_size) {
    // The search cannot be made without its buffer. Rather than guess with
    // the bare name, this counts as a failed allocation like every other:
    // nothing else has been made yet, and the caller gets null.
    heap_scratch = static_cast<char *>(std::malloc(n));
    if (heap_scratch == nullptr)
      return nullptr;
    scratch = heap_scratch;
  }
  const char *found = search_path(program, path_value, scratch);
  // `found` points into the scratch buffer: it is made whole before that
  // goes.
  char *full = full_path(found != nullptr ? found : program, resolve_links);
  std::free(heap_scratch);
  return full;
}

} // namespace

char *relocate_program_path(const char *program, bool resolve_links) {
  if (program == nullptr)
    return nullptr;
  if (path_host_base_name(program) != program)
    return full_path(program, resolve_links);
  char *owned_path = nullptr;
  const char *path_value = env_value("PATH", &owned_path);
  char *full = path_value != nullptr ? full_path_along(program, path_value, resolve_links)
                                     : full_path(program, resolve_links);
  std::free(owned_path);
  return full;
}

char *relocate_prefix(const char *program, const char *bin_prefix, const char *target_prefix) {
  return relocate_prefix_core(program, bin_prefix, target_prefix, /*resolve_links=*/true);
}

char *relocate_prefix_unresolved(const char *program, const char *bin_prefix,
                                 const char *target_prefix) {
  return relocate_prefix_core(program, bin_prefix, target_prefix, /*resolve_links=*/false);
}

char *relocate_prefix_core(const char *program, const char *bin_prefix, const char *target_prefix,
                           bool resolve_links) {
  if (program == nullptr || bin_prefix == nullptr || target_prefix == nullptr)
    return nullptr;
  char *full = relocate_program_path(program, resolve_links);
  if (full == nullptr)
    return nullptr;
  char *result = relocate_prefix_from_path(full, bin_prefix, target_prefix);
  std::free(full);
  return result;
}

// The components are compared in place, with no copy of either path and no
// allocation per component.
char *relocate_prefix_from_path(const char *program_path, const char *bin_prefix,
                                const char *target_prefix) {
  if (program_path == nullptr || bin_prefix == nullptr || target_prefix == nullptr)
    return nullptr;
  // An empty path has no components: there is nothing to work from.
  if (*program_path == '\0' || *bin_prefix == '\0' || *target_prefix == '\0')
    return nullptr;

  // The last program component names the file itself and is not used.
  std::int32_t p = count_components(program_path) - 1;
  std::int32_t b = count_components(bin_prefix);
  if (p == b) {
    const char *prog = program_path;
    const char *bin = bin_prefix;
    // Running from the configured bin directory itself: nothing to relocate.
    if (skip_common_components(&prog, &bin, p) == p)
      return nullptr;
  }

  std::int32_t t = count_components(target_prefix);
  const char *bin = bin_prefix;
  const char *target_rest = target_prefix;
  std::int32_t common = skip_common_components(&bin, &target_rest, b < t ? b : t);
  if (common == 0)
    return nullptr;

  // The program's directory: everything before its last component.
  const char *prog_end = program_path;
  for (std::int32_t i = 0; i < p; ++i)
    prog_end += component_length(prog_end);
  std::size_t prog_len = static_cast<std::size_t>(prog_end - program_path);
  std::size_t rest_len = std::strlen(target_rest);
  std::size_t len = prog_len + 3 * static_cast<std::size_t>(b - common) + rest_len;
  auto *result = static_cast<char *>(std::malloc(len + 1));
  if (result == nullptr)
    return nullptr;
  char *out = result;
  std::memcpy(out, program_path, prog_len);
  out += prog_len;
  for (std::int32_t i = common; i < b; ++i) {
    std::memcpy(out, "../", 3);
    out += 3;
  }
  std::memcpy(out, target_rest, rest_len + 1);
  return result;
}

char **split_dir_components(const char *path, std::int32_t *count) {
  if (path[0] == '\0')
    return nullptr;

  std::size_t runs = 0;
  for (const char *s = path; *s != '\0'; ++s)
    if (path_is_separator(*s) && !path_is_separator(s[1]))
      ++runs;

  // One entry per run of separators, one for a last component without one,
  // and the null entry.
  auto **components = static_cast<char **>(std::malloc((runs + 2) * sizeof(char *)));
  if (components == nullptr)
    return nullptr;

  std::size_t n = 0;
  const char *start = path;
  while (*start != '\0') {
    const char *end = start + component_length(start);
    char *component = copy_bytes(start, static_cast<std::size_t>(end - start));
    if (component == nullptr) {
      components[n] = nullptr;
      free_dir_components(components);
      return nullptr;
    }
    components[n++] = component;
    start = end;
  }
  components[n] = nullptr;
  if (count != nullptr)
    *count = static_cast<std::int32_t>(n);
  return components;
}

void free_dir_components(char **components) {
  if (components == nullptr)
    return;
  for (char **c = components; *c != nullptr; ++c)
    std::free(*c);
  std::free(components);
}

const char *path_separator_to_add(const char *dir) {
  return dos_paths ? path_separator_to_add_dos(dir) : "/";
}

const char *path_separator_to_add_dos(const char *dir) {
  return dos_path_is_verbatim(dir) ? "\\" : "/";
}

bool path_is_bare_drive(const char *dir) { return dos_paths && dos_path_is_bare_drive(dir); }

const char *path_base_name(const char *path) {
  const char *base = path;
  for (const char *s = path; *s != '\0'; ++s)
    if (*s == '/')
      base = s + 1;
  return base;
}

const char *path_base_name_dos(const char *path) {
  // A plain range test: the host's locale must not make bytes above 127
  // letters.
  unsigned char first = static_cast<unsigned char>(path[0]);
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  const char *start = letter && path[1] == ':' ? path + 2 : path;
  const char *base = start;
  for (const char *s = start; *s != '\0'; ++s)
    if (*s == '/' || *s == '\\')
      base = s + 1;
  return base;
}
