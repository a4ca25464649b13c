#include "support/alloc.h"

#include <climits>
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

// "undocumented error #" (20 bytes), at most 11 for a signed 32-bit number,
// and the terminator.
char error_text_buffer[32];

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

namespace {

// The host's own text for `number`, or null when the host does not know the
// number. Whatever it calls must be safe between vfork and exec.
const char *host_error_text(int number) {
#if VEX_HAVE_STRERRORDESC_NP
  // glibc: strerrordesc_np, unlike strerror, returns null for a number it
  // does not know, and neither allocates nor consults the locale.
  return strerrordesc_np(number);
#elif VEX_HAVE_SYS_ERRLIST
  // The BSDs and the Microsoft C runtime (whose strerror writes every text
  // into one buffer): the table of texts, indexed by number, without the
  // locale.
  if (number < 0 || number >= sys_nerr)
    return nullptr;
  return sys_errlist[number];
#else
  // musl and any other host: strerror. musl gives every number it does not
  // know one shared text ("No error information") from its constant table,
  // so a number is unknown when its text is the one strerror gives a number
  // beyond every table. A host that writes unknown numbers into one static
  // buffer hands back that buffer both times, which compares equal as well.
  // 0 is not an error number; it keeps whatever text the host gives it.
  const char *text = std::strerror(number);
  if (number == 0)
    return text;
  const char *unknown = std::strerror(INT_MAX);
  if (number == INT_MAX || text == unknown || std::strcmp(text, unknown) == 0)
    return nullptr;
  return text;
#endif
}

} // namespace

const char *error_text(int number) {
  if (const char *text = host_error_text(number))
    return text;

  // The fallback is formatted by hand for the same reason: no stdio here.
  static const char lead[] = "undocumented error #";
  char *out = error_text_buffer;
  std::memcpy(out, lead, sizeof lead - 1);
  out += sizeof lead - 1;
  unsigned int magnitude = number < 0 ? 0u - static_cast<unsigned int>(number)
                                      : static_cast<unsigned int>(number);
  if (number < 0)
    *out++ = '-';
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0)
    *out++ = digits[--n];
  *out = '\0';
  return error_text_buffer;
}
