// SPDX-License-Identifier: MIT
// Joining lists of strings.

#include "support/join.h"

#include <cstring>
#include <string>

#include "tests/common/alloc_seam.h"
#include "tests/common/test_util.h"

namespace {

using vex_test::CStr;

// joined_length counts 5+0+3+1+3 = 12 characters; the terminator is not included.
TEST(Join, PiecesFollowEachOtherAndNullEndsTheList) {
  CStr s(join_strings("/usr/", "", "lib", "/", "vex", nullptr));
  EXPECT_STREQ(s.get(), "/usr/lib/vex");
  EXPECT_EQ(joined_length("/usr/", "", "lib", "/", "vex", nullptr), 12u);

  // A null in the middle ends the list: what follows is never read.
  CStr cut(join_strings("a", "b", nullptr, "never", nullptr));
  EXPECT_STREQ(cut.get(), "ab");
  EXPECT_EQ(joined_length("a", "b", nullptr, "never", nullptr), 2u);
}

// A list that is null at once still gives a terminated string. join_into writes only the
// terminator over "xyz", and join_strings asks for one byte.
TEST(Join, EmptyListGivesEmptyString) {
  EXPECT_EQ(joined_length(nullptr, nullptr), 0u);
  char buf[4] = "xyz";
  EXPECT_EQ(join_into(buf, nullptr), buf);
  EXPECT_EQ(buf[0], '\0');
  alloc_seam::Scope scope;
  CStr s(join_strings(nullptr, nullptr));
  EXPECT_STREQ(s.get(), "");
  EXPECT_EQ(alloc_seam::last_request(), 1u);
}

// The pieces give 2 + 100000 + 2 = 100004 characters plus the terminator, so there is a single
// request of 100005 bytes.
TEST(Join, AllocatesOnceAtExactSize) {
  std::string long_piece(100000, 'q');
  alloc_seam::Scope scope;
  CStr s(join_strings("ab", long_piece.c_str(), "cd", nullptr));
  EXPECT_EQ(alloc_seam::allocations(), 1);
  EXPECT_EQ(alloc_seam::last_request(), 100005u);
  EXPECT_EQ(std::strlen(s.get()), 100004u);
}

// join_into_static writes wherever join_buffer points. It is cleared afterwards because stat_buf
// ends with this test.
TEST(Join, IntoCallerBuffers) {
  char buf[16];
  EXPECT_EQ(join_into(buf, "vex-", "ar", nullptr), buf);
  EXPECT_STREQ(buf, "vex-ar");

  char stat_buf[16];
  join_buffer = stat_buf;
  EXPECT_EQ(join_into_static("mips", "-", "ar", nullptr), stat_buf);
  EXPECT_STREQ(stat_buf, "mips-ar");
  join_buffer = nullptr;
}

TEST(Rejoin, ExtendsOldAndReleasesItAfterwards) {
  // Made before the Scope, so the counts cover only rejoin's work. `old` is also rejoin's first
  // piece, so its text must be read before it is released.
  char *old = join_strings("/opt/x", nullptr);
  alloc_seam::Scope scope;
  CStr s(rejoin(old, old, "/", "bin", nullptr));
  EXPECT_STREQ(s.get(), "/opt/x/bin");
  // One new block made, the old one released.
  EXPECT_EQ(alloc_seam::allocations(), 1);
  EXPECT_EQ(alloc_seam::outstanding(), 0);
}

TEST(Rejoin, NullOldActsAsJoin) {
  CStr s(rejoin(nullptr, "a", "b", nullptr));
  EXPECT_STREQ(s.get(), "ab");
}

TEST(JoinDeath, ExhaustedMemoryEndsInTheOutOfMemoryLine) {
  auto r = vex_test::run_in_child([] {
    // The first allocation fails. "abc" and "de" give 5 characters plus the terminator, hence the
    // 6 bytes in the expected line.
    alloc_seam::fail_after(0);
    (void)join_strings("abc", "de", nullptr);
  });
  EXPECT_TRUE(r.exited(1));
  EXPECT_NE(r.err.find("out of memory allocating 6 bytes"), std::string::npos) << r.err;
}

} // namespace
