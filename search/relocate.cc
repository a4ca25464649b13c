#include "search/relocate.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat st;
  return access(path, X_OK) == 0 && stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

// Looks `name` up along `path_value` using `scratch`, which holds at least
// strlen(name) + max(2, strlen(path_value) + 1) + 1 bytes. Returns `scratch`
// holding the first executable candidate, or null when none is.
const char *search_path(const char *name, const char *path_value, char *scratch) {
  std::size_t name_len = std::strlen(name);
  const char *start = path_value;
  for (;;) {
    const char *end = std::strchr(start, ':');
    std::size_t len = end ? static_cast<std::size_t>(end - start) : std::strlen(start);
    if (len == 0) {
      std::memcpy(scratch, "./", 2);
      len = 2;
    } else {
      std::memcpy(scratch, start, len);
      if (scratch[len - 1] != '/')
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

// The sum of the lengths of components [from, to).
std::size_t components_length(char *const *components, std::int32_t from, std::int32_t to) {
  std::size_t total = 0;
  for (std::int32_t i = from; i < to; ++i)
    total += std::strlen(components[i]);
  return total;
}

// The path of the program to work from, copied (resolve_links: resolved) into
// new storage; null when that storage cannot be had.
char *full_program_path(const char *program, bool resolve_links) {
  const char *chosen = program;
  const char *path_value = path_base_name(program) == program ? std::getenv("PATH") : nullptr;

  char stack_scratch[stack_scratch_size];
  char *heap_scratch = nullptr;
  if (path_value != nullptr) {
    std::size_t path_len = std::strlen(path_value);
    std::size_t n = std::strlen(program) + (path_len + 1 > 2 ? path_len + 1 : 2) + 1;
    char *scratch = stack_scratch;
    if (n > stack_scratch_size) {
      // The search cannot be made without its buffer. Rather than guess with
      // the bare name, this counts as a failed allocation like every other:
      // nothing else has been made yet, and the caller gets null.
      heap_scratch = static_cast<char *>(std::malloc(n));
      if (heap_scratch == nullptr)
        return nullptr;
      scratch = heap_scratch;
    }
    if (const char *found = search_path(program, path_value, scratch))
      chosen = found;
  }

  // `chosen` may point into the scratch buffer: copy it before releasing that.
  char *full = resolve_links ? canonical_path(chosen) : copy_bytes(chosen, std::strlen(chosen));
  std::free(heap_scratch);
  return full;
}

} // namespace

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

  char *full = full_program_path(program, resolve_links);
  if (full == nullptr)
    return nullptr;

  std::int32_t prog_count = 0;
  char **prog = split_dir_components(full, &prog_count);
  std::free(full);
  if (prog == nullptr)
    return nullptr;
  // The last program component names the file itself and is not used.
  std::int32_t p = prog_count - 1;

  std::int32_t b = 0;
  char **bin = split_dir_components(bin_prefix, &b);
  if (bin == nullptr) {
    free_dir_components(prog);
    return nullptr;
  }

  if (p == b) {
    std::int32_t i = 0;
    while (i < p && std::strcmp(prog[i], bin[i]) == 0)
      ++i;
    if (i == p) {
      // Running from the configured bin directory itself: nothing to relocate.
      free_dir_components(prog);
      free_dir_components(bin);
      return nullptr;
    }
  }

  std::int32_t t = 0;
  char **target = split_dir_components(target_prefix, &t);
  if (target == nullptr) {
    free_dir_components(prog);
    free_dir_components(bin);
    return nullptr;
  }

  std::int32_t common = 0;
  std::int32_t shorter = b < t ? b : t;
  while (common < shorter && std::strcmp(bin[common], target[common]) == 0)
    ++common;

  char *result = nullptr;
  if (common > 0) {
    std::size_t prog_len = components_length(prog, 0, p);
    std::size_t len =
        prog_len + 3 * static_cast<std::size_t>(b - common) + components_length(target, common, t);
    result = static_cast<char *>(std::malloc(len + 1));
    if (result != nullptr) {
      char *out = result;
      for (std::int32_t i = 0; i < p; ++i) {
        std::size_t n = std::strlen(prog[i]);
        std::memcpy(out, prog[i], n);
        out += n;
      }
      for (std::int32_t i = common; i < b; ++i) {
        std::memcpy(out, "../", 3);
        out += 3;
      }
      for (std::int32_t i = common; i < t; ++i) {
        std::size_t n = std::strlen(target[i]);
        std::memcpy(out, target[i], n);
        out += n;
      }
      *out = '\0';
    }
  }

  free_dir_components(prog);
  free_dir_components(bin);
  free_dir_components(target);
  return result;
}

char **split_dir_components(const char *path, std::int32_t *count) {
  if (path[0] == '\0')
    return nullptr;

  std::size_t runs = 0;
  for (const char *s = path; *s != '\0'; ++s)
    if (*s == '/' && s[1] != '/')
      ++runs;

  // One entry per run of "/", one for a last component without a slash, and
  // the null entry.
  auto **components = static_cast<char **>(std::malloc((runs + 2) * sizeof(char *)));
  if (components == nullptr)
    return nullptr;

  std::size_t n = 0;
  const char *start = path;
  while (*start != '\0') {
    const char *end = start;
    while (*end != '\0' && *end != '/')
      ++end;
    while (*end == '/')
      ++end;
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

char *canonical_path(const char *path) {
  // realpath may write up to PATH_MAX bytes into a caller's buffer, so the
  // buffer must be that large whatever the host's value is.
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr)
    return copy_bytes(resolved, std::strlen(resolved));
  return copy_bytes(path, std::strlen(path));
}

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
