// SPDX-License-Identifier: MIT
// UTF-8 and UTF-16 at the edges of a Windows host.

#include "support/wide.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <ostream>
#include <string>

#include "tests/common/alloc_seam.h"
#include "tests/common/test_util.h"

namespace {

using vex_test::CStr;
using Wide = std::unique_ptr<wchar_t, vex_test::FreeDeleter>;

// Each text both ways: UTF-8 to UTF-16 gives exactly the units, and back
// gives exactly the bytes.
struct RoundTrip {
  const char *name;
  const char *utf8;
  const wchar_t *utf16;
};

const RoundTrip round_trips[] = {
    {.name = "Empty", .utf8 = "", .utf16 = L""},
    {.name = "Ascii", .utf8 = "C:\\vex\\bin/ar.exe", .utf16 = L"C:\\vex\\bin/ar.exe"},
    {.name = "TwoBytes", .utf8 = "caf\xc3\xa9", .utf16 = L"caf\u00e9"},
    {.name = "ThreeBytes", .utf8 = "\xe6\x97\xa5\xe6\x9c\xac", .utf16 = L"\u65e5\u672c"},
    // Beyond the basic plane: one four-byte sequence, two UTF-16 units.
    {.name = "SurrogatePair", .utf8 = "a\xf0\x9f\x94\xa7z", .utf16 = L"a\xd83d\xdd27z"},
    {.name = "LastScalar", .utf8 = "\xf4\x8f\xbf\xbf", .utf16 = L"\xdbff\xdfff"},
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class WideRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WideRoundTrip, BothWaysExactly) {
  const RoundTrip &c = GetParam();
  Wide wide(wide_from_utf8(c.utf8));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wstring(wide.get()), std::wstring(c.utf16));
  CStr utf8(utf8_from_wide(c.utf16));
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(std::string(utf8.get()), std::string(c.utf8));
}

INSTANTIATE_TEST_SUITE_P(Table, WideRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto &info) { return std::string(info.param.name); });

// Malformed UTF-8 is refused, never patched with a replacement character:
// a path that came in malformed must not name another file.
struct Malformed {
  const char *name;
  const char *utf8;
};

const Malformed malformed_utf8[] = {
    {.name = "StrayContinuation", .utf8 = "a\x80z"},
    {.name = "TruncatedSequence", .utf8 = "caf\xc3"},
    {.name = "Overlong", .utf8 = "\xc0\xaf"},
    {.name = "EncodedSurrogate", .utf8 = "\xed\xa0\x80"},
    {.name = "BeyondUnicode", .utf8 = "\xf4\x90\x80\x80"},
    {.name = "Latin1Byte", .utf8 = "caf\xe9"},
};

void PrintTo(const Malformed &c, std::ostream *os) { *os << c.name; }

class WideMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(WideMalformed, RefusedWithEilseq) {
  errno = 0;
  EXPECT_EQ(wide_from_utf8(GetParam().utf8), nullptr);
  EXPECT_EQ(errno, EILSEQ);
}

INSTANTIATE_TEST_SUITE_P(Table, WideMalformed, ::testing::ValuesIn(malformed_utf8),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Wide, UnpairedSurrogatesAreRefused) {
  for (const wchar_t *text : {L"a\xd800z", L"\xdc00", L"end\xd83d"}) {
    errno = 0;
    EXPECT_EQ(utf8_from_wide(text), nullptr);
    EXPECT_EQ(errno, EILSEQ);
  }
}

// One block of exactly the result's size, from the checked allocators, and
// nothing left behind when the input is refused.
TEST(Wide, OneAllocationOfTheExactSize) {
  {
    alloc_seam::Scope scope;
    Wide wide(wide_from_utf8("caf\xc3\xa9"));
    EXPECT_EQ(alloc_seam::allocations(), 1);
    EXPECT_EQ(alloc_seam::last_request(), 5 * sizeof(wchar_t));
  }
  {
    alloc_seam::Scope scope;
    CStr utf8(utf8_from_wide(L"caf\u00e9"));
    EXPECT_EQ(alloc_seam::allocations(), 1);
    EXPECT_EQ(alloc_seam::last_request(), 6u);
  }
  alloc_seam::Scope scope;
  EXPECT_EQ(wide_from_utf8("\xc0\xaf"), nullptr);
  EXPECT_EQ(utf8_from_wide(L"\xd800"), nullptr);
  EXPECT_EQ(alloc_seam::outstanding(), 0);
}

TEST(WideDeath, ExhaustedMemoryEndsInTheOutOfMemoryLine) {
  auto r = vex_test::run_in_child([] {
    alloc_seam::fail_after(0);
    (void)wide_from_utf8("abc");
  });
  EXPECT_TRUE(r.exited(1)) << r.status;
  EXPECT_NE(r.err.find("out of memory allocating 8 bytes"), std::string::npos) << r.err;
}

} // namespace
