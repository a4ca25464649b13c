// SPDX-License-Identifier: MIT
#include "support/error_text.h"

#include <climits>
#include <cstdio>  // sys_errlist, on the BSDs
#include <cstdlib> // sys_errlist, in the Microsoft C runtime
#include <cstring>

namespace {

char error_text_buffer[error_text_size];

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

const char *error_text(int number) { return error_text_into(number, error_text_buffer); }

const char *error_text_into(int number, char (&buffer)[error_text_size]) {
  if (const char *text = host_error_text(number))
    return text;

  // The fallback is formatted by hand for the same reason: no stdio here.
  static const char lead[] = "undocumented error #";
  char *out = buffer;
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
  return buffer;
}
