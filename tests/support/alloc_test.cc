// SPDX-License-Identifier: MIT
// Checked allocation, fatal exit and error texts.

#include "support/alloc.h"
#include "support/error_text.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/common/alloc_seam.h"
#include "tests/common/test_util.h"
#include "tests/support/error_text_cases.h"
#include "tests/support/heap_mark.h"

namespace {

using vex_test::CStr;
using vex_test::heap_above_floor;
using vex_test::heap_mark;
using vex_test::run_in_child;

// Under the address sanitizer its allocator warns before returning null for
// an impossible request; that line is the sanitizer's, not ours.
std::string without_sanitizer_lines(const std::string &err) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(pos, 2, "==") != 0)
      kept.append(err, pos, end - pos);
    pos = end;
  }
  return kept;
}

// The line a failed request must print, with the total the child measured
// itself just before failing (it prints it on standard output).
std::string oom_line(const std::string &name, const std::string &size, const std::string &total) {
  return "\n" + name + (name.empty() ? "" : ": ") + "out of memory allocating " + size +
         " bytes after a total of " + total + " bytes\n";
}

// The total that `err` names when it lies within heap_mark_slack above the
// child's own `measured` total (on POSIX hosts: when it is that total);
// otherwise `measured`, so that the comparison shows both.
std::string total_seen(const std::string &err, const std::string &measured) {
  const std::string lead = "after a total of ";
  std::size_t at = err.find(lead);
  if (at == std::string::npos || measured.empty())
    return measured;
  unsigned long long seen = std::strtoull(err.c_str() + at + lead.size(), nullptr, 10);
  unsigned long long own = std::strtoull(measured.c_str(), nullptr, 10);
  return seen >= own && seen - own <= vex_test::heap_mark_slack ? std::to_string(seen) : measured;
}

TEST(CheckedAlloc, ZeroSizedRequestsGiveOneUsableByte) {
  CStr a(static_cast<char *>(checked_alloc(0)));
  CStr b(static_cast<char *>(checked_alloc(0)));
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(a.get(), b.get());
  a.get()[0] = 'x';
  EXPECT_EQ(a.get()[0], 'x');

  CStr r(static_cast<char *>(checked_realloc(nullptr, 0)));
  ASSERT_NE(r.get(), nullptr);
  r.reset(static_cast<char *>(checked_realloc(r.release(), 0)));
  ASSERT_NE(r.get(), nullptr);
}

TEST(CheckedAlloc, ZallocZeroesAndTreatsZeroCountOrSizeAsOneByte) {
  struct Case {
    std::uint64_t count, size, bytes;
  } cases[] = {{0, 8, 1}, {5, 0, 1}, {3, 4, 12}};
  for (const auto &c : cases) {
    alloc_seam::Scope scope;
    CStr p(static_cast<char *>(checked_zalloc(c.count, c.size)));
    EXPECT_EQ(alloc_seam::last_request(), c.bytes) << c.count << " x " << c.size;
    for (std::uint64_t i = 0; i < c.bytes; ++i)
      EXPECT_EQ(p.get()[i], 0);
  }
}

TEST(CheckedAlloc, ReallocKeepsContentsAndNullActsAsAlloc) {
  char *p = static_cast<char *>(checked_realloc(nullptr, 4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char *>(checked_realloc(p, 1 << 20));
  EXPECT_STREQ(p, "abc");
  std::free(p);
}

TEST(CheckedAlloc, StrdupCopiesIncludingEmpty) {
  const char *src = "";
  alloc_seam::Scope scope;
  CStr copy(checked_strdup(src));
  EXPECT_EQ(alloc_seam::last_request(), 1u);
  EXPECT_NE(copy.get(), src);
  EXPECT_STREQ(copy.get(), "");
  CStr word(checked_strdup("vex"));
  EXPECT_STREQ(word.get(), "vex");
}

// A request the host cannot satisfy ends the process with the exact line.
TEST(CheckedAllocDeath, ImpossibleRequestPrintsLineAndExitsOne) {
  auto r = run_in_child([] {
    std::printf("%llu", static_cast<unsigned long long>(heap_above_floor()));
    std::fflush(stdout);
    (void)checked_alloc(UINT64_C(1) << 62);
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_EQ(without_sanitizer_lines(r.err),
            oom_line("", "4611686018427387904", total_seen(r.err, r.out)));
}

// Each checked routine reports the size it asked the host for.
TEST(CheckedAllocDeath, EachRoutineReportsTheAdjustedSize) {
  struct Case {
    const char *what;
    void (*call)();
    const char *size;
  } cases[] = {
      {"alloc 0", [] { (void)checked_alloc(0); }, "1"},
      {"alloc 10", [] { (void)checked_alloc(10); }, "10"},
      {"zalloc 0x8", [] { (void)checked_zalloc(0, 8); }, "1"},
      {"zalloc 3x4", [] { (void)checked_zalloc(3, 4); }, "12"},
      {"realloc null 0", [] { (void)checked_realloc(nullptr, 0); }, "1"},
      {"realloc 7", [] { (void)checked_realloc(std::malloc(1), 7); }, "7"},
      {"strdup", [] { (void)checked_strdup("four"); }, "5"},
  };
  for (const auto &c : cases) {
    auto r = run_in_child([&] {
      std::printf("%llu", static_cast<unsigned long long>(heap_above_floor()));
      std::fflush(stdout);
      // Let everything before the call succeed and fail the call itself.
      alloc_seam::fail_after(std::strcmp(c.what, "realloc 7") == 0 ? 1 : 0);
      c.call();
    });
    EXPECT_TRUE(r.exited(1)) << c.what;
    EXPECT_EQ(without_sanitizer_lines(r.err), oom_line("", c.size, total_seen(r.err, r.out)))
        << c.what;
  }
}

// An overflowing calloc product is refused by the host and reported modulo 2^64.
TEST(CheckedAllocDeath, OverflowingZallocReportsTheWrappedProduct) {
  auto r = run_in_child([] {
    std::printf("%llu", static_cast<unsigned long long>(heap_above_floor()));
    std::fflush(stdout);
    (void)checked_zalloc((UINT64_C(1) << 32) + 1, UINT64_C(1) << 32);
  });
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(without_sanitizer_lines(r.err), oom_line("", "4294967296", total_seen(r.err, r.out)));
}

TEST(CheckedAllocDeath, NamedProgramAndTotalFromFirstRecordedBreak) {
  auto r = run_in_child([] {
    std::uint64_t base = heap_mark();
    set_alloc_program_name("first");
    // Move the break, then rename: the base must stay that of the first call.
    if (!vex_test::grow_heap(65536))
      _exit(99);
    set_alloc_program_name("vex-test");
    std::printf("%llu", static_cast<unsigned long long>(heap_mark() - base));
    std::fflush(stdout);
    (void)checked_alloc(UINT64_C(1) << 62);
  });
  EXPECT_TRUE(r.exited(1));
  EXPECT_EQ(without_sanitizer_lines(r.err),
            oom_line("vex-test", "4611686018427387904", total_seen(r.err, r.out)));
  EXPECT_GE(std::stoull(r.out), 65536u);
}

TEST(FatalExit, RunsHookThenExitsWithFlushedStreams) {
  auto r = run_in_child([] {
    exit_hook = [](int status) { std::printf("hook %d;", status); };
    std::atexit([] { std::printf("atexit;"); });
    std::printf("buffered;");
    fatal_exit(7);
  });
  EXPECT_TRUE(r.exited(7));
  EXPECT_EQ(r.out, "buffered;hook 7;atexit;");
}

TEST(ErrorText, HostTextsAndFallback) {
  for (const auto &c : vex_test::kErrorTextCases) {
    std::string got = error_text(c.number); // copied: strerror may reuse its buffer
    EXPECT_EQ(got, vex_test::expected_error_text(c)) << c.number;
  }
  // The fallback shares one buffer: the next fallback overwrites it.
  const char *first = error_text(4001);
  error_text(4002);
  EXPECT_STREQ(first, "undocumented error #4002");
}

// The child's form writes the fallback into the caller's buffer and leaves
// the shared one alone.
TEST(ErrorText, IntoTheCallersBufferOnly) {
  const char *shared = error_text(4001);
  for (const auto &c : vex_test::kErrorTextCases) {
    char buffer[error_text_size];
    std::string got = error_text_into(c.number, buffer);
    EXPECT_EQ(got, vex_test::expected_error_text(c)) << c.number;
  }
  char buffer[error_text_size];
  EXPECT_EQ(error_text_into(4003, buffer), buffer);
  EXPECT_STREQ(shared, "undocumented error #4001");
}

} // namespace
