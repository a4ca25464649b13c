// SPDX-License-Identifier: MIT
// join_strings, rejoin and the routines that write into a buffer: the result
// is the concatenation of the pieces before the first null, whatever follows.

#include <cstring>
#include <string>

#include "support/join.h"
#include "tests/fuzz/fuzz_input.h"

using vex_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first byte says where the null goes; the rest is up to eight pieces.
  if (size == 0)
    return 0;
  std::size_t stop = data[0] % 9;
  std::vector<std::string> in = vex_fuzz::pieces(data + 1, size - 1, 8);
  in.resize(8);
  const char *p[9];
  for (std::size_t i = 0; i < 8; ++i)
    p[i] = in[i].c_str();
  p[8] = nullptr;
  // Strings after the null must never be read: they stay valid, but a list
  // that went past the null would show them in the result.
  p[stop] = nullptr;
  std::string want;
  for (std::size_t i = 0; i < stop; ++i)
    want += in[i];

  char *joined = join_strings(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], nullptr);
  check(want == joined, "join_strings is the concatenation", joined);
  check(joined_length(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], nullptr) == want.size(),
        "joined_length is the length of the concatenation");

  // Exactly length + 1 bytes: a write past them is caught.
  char *buf = static_cast<char *>(std::malloc(want.size() + 1));
  check(join_into(buf, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], nullptr) == buf,
        "join_into returns its buffer");
  check(want == buf, "join_into is the concatenation", buf);
  join_buffer = buf;
  check(join_into_static(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], nullptr) == buf,
        "join_into_static returns the buffer");
  check(want == buf, "join_into_static is the concatenation", buf);
  join_buffer = nullptr;
  std::free(buf);

  // rejoin with the old string itself in the list: it is released only after
  // the new string is complete.
  char *old = joined;
  const char *q[9];
  for (std::size_t i = 0; i < 9; ++i)
    q[i] = p[i];
  std::size_t at = stop == 0 ? 0 : data[0] / 9 % stop;
  std::string want_again;
  for (std::size_t i = 0; i < stop; ++i)
    want_again += i == at ? want : in[i];
  if (stop > 0)
    q[at] = old;
  char *again = rejoin(old, q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], nullptr);
  check(want_again == again, "rejoin is the concatenation", again);
  std::free(again);
  return 0;
}
