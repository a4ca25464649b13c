// SPDX-License-Identifier: MIT
// Search lists: building them and finding files along them.

#include "search/search_list.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/alloc_seam.h"
#include "tests/common/search_list_release.h"
#include "tests/common/test_util.h"

namespace {

using vex_test::CStr;
using vex_test::run_in_child;
using vex_test::ScopedEnv;
using vex_test::TempDir;

// Walks the singly linked entries from the head through next and copies each prefix, so the tests
// compare the whole list, in order and with duplicates, in one expectation.
std::vector<std::string> prefixes(const search_list &list) {
  std::vector<std::string> out;
  for (const search_entry *e = list.entries; e != nullptr; e = e->next)
    out.emplace_back(e->prefix);
  return out;
}

// Starts the list zero-filled, the state an empty list is in, and releases its entries when the
// scope ends, even after a failed ASSERT returns early.
struct ListHolder {
  search_list list{};
  ~ListHolder() { vex_test::release_search_list(list); }
};

// The result is owned by the caller, so CStr takes it and frees it. A null result becomes "<null>"
// so that a miss prints readably in a failed comparison.
std::string find(const search_list &list, const std::string &name, int mode) {
  CStr found(search_list_find(&list, name.c_str(), mode));
  return found ? found.get() : "<null>";
}

// Splitting: one entry per element, "/" made sure, "./" for empty elements.
struct SplitCase {
  const char *input;
  std::vector<std::string> entries;
  // Length of the longest prefix that the input alone adds, with its "/" included.
  int max_len;
};

// Lets gtest name a failing case by its input string.
void PrintTo(const SplitCase &c, std::ostream *os) { *os << '"' << c.input << '"'; }

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, AppendsOnePrefixPerElement) {
  const SplitCase &c = GetParam();
  ListHolder h;
  // A prefix added beforehand shows that splitting appends after existing entries. Its length of 5
  // is the lower bound for max_len below.
  search_list_append(&h.list, "first");
  search_list_from_string(c.input, &h.list);
  std::vector<std::string> want{"first"};
  want.insert(want.end(), c.entries.begin(), c.entries.end());
  EXPECT_EQ(prefixes(h.list), want);
  // For "/bin:/usr/bin/" the longest entry is "/usr/bin/", so max_len is 9. For "" the only entry
  // is "./", length 2, so "first" keeps it at 5.
  EXPECT_EQ(h.list.max_len, std::max(5, c.max_len));
}

// A "/" is added only when an element does not already end in one. Runs such as "//" and "///" are
// kept as they are, and every empty element, including all of the empty input, becomes "./".
INSTANTIATE_TEST_SUITE_P(
    Search, SplitTable,
    ::testing::Values(SplitCase{"", {"./"}, 2},
                      SplitCase{"/bin:/usr/bin/", {"/bin/", "/usr/bin/"}, 9},
                      SplitCase{"a:", {"a/", "./"}, 2}, SplitCase{":b", {"./", "b/"}, 2},
                      SplitCase{"a::b", {"a/", "./", "b/"}, 2}, SplitCase{":", {"./", "./"}, 2},
                      SplitCase{"/", {"/"}, 1}, SplitCase{"//:///", {"//", "///"}, 3},
                      SplitCase{"abcdefgh", {"abcdefgh/"}, 9}));

TEST(SearchList, AddKeepsOrderCopiesAndMaxLen) {
  ListHolder h;
  EXPECT_EQ(h.list.max_len, 0);
  // A writable array, so that changing it afterwards shows whether the list kept its own copy.
  char prefix[] = "mid";
  search_list_add(&h.list, prefix, /*at_front=*/false);
  prefix[0] = 'X'; // the list holds its own copy
  search_list_prepend(&h.list, "a-rather-long-front");
  search_list_append(&h.list, "end");
  // at_front=true puts the entry at the head, the same as prepend.
  search_list_add(&h.list, "front", /*at_front=*/true);
  search_list_append(&h.list, "mid"); // duplicates stay
  EXPECT_EQ(prefixes(h.list),
            (std::vector<std::string>{"front", "a-rather-long-front", "mid", "end", "mid"}));
  // Stored exactly as passed in: no "/" is added to a single prefix.
  EXPECT_EQ(h.list.max_len, 19);
  // An empty prefix has length 0 and leaves max_len at 19, the length of "a-rather-long-front".
  search_list_append(&h.list, "");
  EXPECT_EQ(h.list.max_len, 19);
}

TEST(SearchList, FromEnvSplitsTheValueOnlyWhenSet) {
  ListHolder h;
  {
    // With the variable unset nothing is added and max_len stays 0.
    ScopedEnv unset("VEX_TEST_SEARCH_VAR", nullptr);
    search_list_from_env("VEX_TEST_SEARCH_VAR", &h.list);
    EXPECT_EQ(h.list.entries, nullptr);
    EXPECT_EQ(h.list.max_len, 0);
  }
  {
    // An empty value is split like an empty string and adds "./". All three calls append to the
    // same list, so it ends as "./", "/x/", "y/".
    ScopedEnv empty("VEX_TEST_SEARCH_VAR", "");
    search_list_from_env("VEX_TEST_SEARCH_VAR", &h.list);
  }
  {
    ScopedEnv set("VEX_TEST_SEARCH_VAR", "/x:y");
    search_list_from_env("VEX_TEST_SEARCH_VAR", &h.list);
  }
  EXPECT_EQ(prefixes(h.list), (std::vector<std::string>{"./", "/x/", "y/"}));
}

TEST(SearchList, VeryLongStringsAreKeptWhole) {
  ListHolder h;
  // Each element is 100000 characters. The first gains a "/" and the second already ends in one,
  // so both entries are 100001 long.
  std::string big(100000, 'd');
  search_list_from_string((big + ":" + big + "/").c_str(), &h.list);
  EXPECT_EQ(prefixes(h.list), (std::vector<std::string>{big + "/", big + "/"}));
  EXPECT_EQ(h.list.max_len, 100001);
  // A name too long for the host is simply not found.
  EXPECT_EQ(find(h.list, big, F_OK), "<null>");
}

// A tree of candidates: a directory and a dangling link come before the file.
class SearchFind : public vex_test::HygieneTest {
protected:
  // Each folder holds a "tool" of a different kind: a directory, a link to nothing, a 0644 file, a
  // 0755 script, and a link to that script. Each test picks which folders are searched and in what
  // order.
  void SetUp() override {
    HygieneTest::SetUp();
    for (const char *d : {"dir", "dangle", "plain", "exec", "linked"})
      vex_test::make_dirs(tmp / d);
    vex_test::make_dirs(tmp / "dir/tool");
    ASSERT_EQ(symlink((tmp / "missing").c_str(), (tmp / "dangle/tool").c_str()), 0);
    vex_test::write_file(tmp / "plain/tool", "data", 0644);
    vex_test::write_file(tmp / "exec/tool", "#!/bin/sh\n", 0755);
    ASSERT_EQ(symlink((tmp / "exec/tool").c_str(), (tmp / "linked/tool").c_str()), 0);
  }
  // The "/" is added here because append stores the prefix exactly as passed, and find joins
  // prefix and name with nothing between.
  void add(const char *dir) { search_list_append(&h.list, (tmp / dir + "/").c_str()); }

  TempDir tmp;
  ListHolder h;
};

TEST_F(SearchFind, SkipsDirectoriesAndDanglingLinks) {
  add("dir");
  add("dangle");
  add("plain");
  add("exec");
  // The directory and the dangling link are passed over under F_OK, so plain/tool is the first
  // hit.
  EXPECT_EQ(find(h.list, "tool", F_OK), tmp / "plain/tool");
}

TEST_F(SearchFind, HonoursTheAccessMode) {
  add("dir");
  add("plain");
  add("exec");
  // Even root lacks execute rights on a file without any execute bit.
  EXPECT_EQ(find(h.list, "tool", X_OK), tmp / "exec/tool");
  // dir/tool is readable but is a directory, so plain/tool is still the first match.
  EXPECT_EQ(find(h.list, "tool", R_OK), tmp / "plain/tool");
  // Written with mode 0644, plain/tool is writable by its owner and so passes read and write
  // together.
  EXPECT_EQ(find(h.list, "tool", R_OK | W_OK), tmp / "plain/tool");
  EXPECT_EQ(find(h.list, "nothing", F_OK), "<null>");
}

TEST_F(SearchFind, LinkToAFilePasses) {
  add("dangle");
  add("linked");
  add("exec");
  // The link resolves to an executable file and is accepted. The returned path is the link's own
  // path, not its target's.
  EXPECT_EQ(find(h.list, "tool", X_OK), tmp / "linked/tool");
}

TEST_F(SearchFind, PrefixIsJoinedWithNothingBetween) {
  vex_test::write_file(tmp / "xar", "", 0755);
  // The prefix has no "/", so "x" joined with "ar" names tmp/xar.
  search_list_append(&h.list, (tmp / "x").c_str());
  EXPECT_EQ(find(h.list, "ar", X_OK), tmp / "xar");
}

TEST_F(SearchFind, NameWithASubdirectoryIsJoinedToo) {
  add("dir");
  vex_test::write_file(tmp / "dir/tool/inner", "", 0644);
  // A name with a "/" that does not begin with one is still relative and is joined to each prefix.
  EXPECT_EQ(find(h.list, "tool/inner", R_OK), tmp / "dir/tool/inner");
}

TEST_F(SearchFind, EmptyNameTriesThePrefixAlone) {
  add("plain");
  // This prefix names a file, so with an empty name the candidate is the file itself. The earlier
  // "plain/" prefix yields a directory and is skipped.
  search_list_append(&h.list, (tmp / "plain/tool").c_str());
  // The second candidate is the file itself; an empty name finds it.
  EXPECT_EQ(find(h.list, "", F_OK), tmp / "plain/tool");
  ListHolder only_dirs;
  // Splitting adds a "/", so the only candidate is the directory itself, which is never accepted.
  search_list_from_string((tmp / "dir").c_str(), &only_dirs.list);
  EXPECT_EQ(find(only_dirs.list, "", F_OK), "<null>");
}

TEST_F(SearchFind, AbsoluteNamesAreOnlyAccessTested) {
  add("exec");
  // A directory is found when named absolutely, whatever the list holds.
  EXPECT_EQ(find(h.list, tmp / "dir", F_OK), tmp / "dir");
  EXPECT_EQ(find(h.list, tmp / "plain/tool", R_OK), tmp / "plain/tool");
  // The list is not consulted after a failed absolute test.
  EXPECT_EQ(find(h.list, tmp / "plain/tool", X_OK), "<null>");
  // Absolute names come back exactly as given: "/" and "///" are not normalised.
  EXPECT_EQ(find(h.list, "/", F_OK), "/");
  EXPECT_EQ(find(h.list, "///", X_OK), "///");
  ListHolder empty;
  // An empty list still allows an absolute name to be found.
  EXPECT_EQ(find(empty.list, tmp / "exec/tool", X_OK), tmp / "exec/tool");
}

TEST_F(SearchFind, EmptyElementsMeanTheWorkingDirectory) {
  // Each path has exactly one empty element, and only the "./" made from it holds tool. chdir
  // would change the whole process, so each lookup runs in a child; exit status 2 marks a failed
  // chdir.
  std::string dir = tmp / "exec";
  for (const char *path : {":/nonexistent", "/nonexistent:", "/nonexistent::/also-not"}) {
    auto r = run_in_child([&] {
      if (chdir(dir.c_str()) != 0)
        _exit(2);
      ListHolder h;
      search_list_from_string(path, &h.list);
      CStr found(search_list_find(&h.list, "tool", X_OK));
      std::printf("%s", found ? found.get() : "<null>");
    });
    EXPECT_TRUE(r.exited(0)) << path;
    EXPECT_EQ(r.out, "./tool") << path;
  }
}

// A duplicate prefix is searched again. Under X_OK both tries of plain/tool fail, giving null.
TEST_F(SearchFind, RepeatedPrefixIsTriedAgain) {
  add("plain");
  add("plain");
  EXPECT_EQ(find(h.list, "tool", R_OK), tmp / "plain/tool");
  EXPECT_EQ(find(h.list, "tool", X_OK), "<null>");
}

// Twenty failing directories before the hit, and a longer prefix after it, show that one buffer
// sized from max_len serves every candidate. For "tool" the request is longest.size() + 4 + 1.
TEST_F(SearchFind, OneAllocationPerLookupSizedFromMaxLen) {
  for (int i = 0; i < 20; ++i)
    add("dir");
  add("exec");
  // The longest prefix comes after the hit, and the buffer must still fit it.
  std::string longest = tmp / std::string(200, 'z') + "/";
  search_list_append(&h.list, longest.c_str());
  ASSERT_EQ(h.list.max_len, static_cast<int>(longest.size()));

  for (const char *name : {"tool", "absent", "/absolute-absent"}) {
    char *found = nullptr;
    long allocations, before_free;
    unsigned long request;
    {
      alloc_seam::Scope scope;
      // The counters are read before the free, so outstanding shows whether the buffer was handed
      // back (a hit) or already freed (a miss).
      found = search_list_find(&h.list, name, X_OK);
      allocations = alloc_seam::allocations();
      request = alloc_seam::last_request();
      before_free = alloc_seam::outstanding();
      std::free(found);
      EXPECT_EQ(alloc_seam::outstanding(), 0) << name;
    }
    EXPECT_EQ(allocations, 1) << name;
    EXPECT_EQ(request, longest.size() + std::strlen(name) + 1) << name;
    EXPECT_EQ(before_free, found ? 1 : 0) << name;
    // Only "tool" is found; the absolute miss still allocates the same single buffer.
    EXPECT_EQ(found != nullptr, std::strcmp(name, "tool") == 0) << name;
  }
}

TEST_F(SearchFind, PrependingALongerPrefixGrowsTheBuffer) {
  add("exec");
  std::string deep = tmp / "deep/er/and/deeper/still/";
  vex_test::make_dirs(deep);
  vex_test::write_file(deep + "tool", "", 0755);
  // Prepending the deeper prefix raises max_len, so the buffer is large enough for deep + "tool".
  search_list_prepend(&h.list, deep.c_str());
  EXPECT_EQ(find(h.list, "tool", X_OK), deep + "tool");
}

TEST(SearchFailure, ExhaustedMemoryEndsTheProcess) {
  search_list list{};
  auto r = run_in_child([&] {
    // The very first allocation fails. With an empty list max_len is 0, so the request is
    // strlen("name") + 1 = 5, which the message reports before the process exits with status 1.
    alloc_seam::fail_after(0);
    CStr found(search_list_find(&list, "name", F_OK));
  });
  EXPECT_TRUE(r.exited(1));
  EXPECT_NE(r.err.find("out of memory allocating 5 bytes"), std::string::npos) << r.err;
}

// Trace lines, each once, in order; and nothing at all with the trace off.
struct TraceCase {
  const char *what;
  std::function<void(search_list &)> body;
  // Null when the expected text holds temporary paths; it is then built below.
  const char *expected;
};

class Trace : public vex_test::HygieneTest {};

TEST_F(Trace, LinesComeInOrder) {
  TempDir tmp;
  std::string absent = tmp / "absent";
  std::string present = tmp / "present";
  vex_test::write_file(present, "", 0644);
  std::vector<TraceCase> cases = {
      {"split", [](search_list &l) { search_list_from_string("a::/b/", &l); },
       "Convert string 'a::/b/' into prefixes, separator = ':'\n"
       "  - add prefix: a/\n  - add prefix: ./\n  - add prefix: /b/\n"},
      {"add prints nothing",
       [](search_list &l) {
         search_list_append(&l, "p");
         search_list_prepend(&l, "q");
         search_list_add(&l, "r", true);
       },
       ""},
      {"relative on empty list", [](search_list &l) { CStr f(search_list_find(&l, "ar", X_OK)); },
       "Looking for 'ar'\n  - failed: no entries in prefix list\n"},
      {"relative not found on a list",
       [](search_list &l) {
         // A relative miss on a non-empty list prints only the "Looking for" line. Only an empty
         // list adds the "no entries" line.
         search_list_append(&l, "/nonexistent/");
         CStr f(search_list_find(&l, "ar", X_OK));
       },
       "Looking for 'ar'\n"},
      {"absolute fails on empty list",
       [&](search_list &l) { CStr f(search_list_find(&l, absent.c_str(), F_OK)); }, nullptr},
      {"absolute fails on a list",
       [&](search_list &l) {
         search_list_append(&l, "/");
         CStr f(search_list_find(&l, absent.c_str(), F_OK));
       },
       nullptr},
      {"absolute found",
       [&](search_list &l) { CStr f(search_list_find(&l, present.c_str(), R_OK)); }, nullptr},
  };
  std::string look = "Looking for '" + absent + "'\n";
  std::vector<std::string> absolute_expected = {
      look + "  - failed to locate using absolute path\n  - failed: no entries in prefix list\n",
      look + "  - failed to locate using absolute path\n",
      "Looking for '" + present + "'\n  - found: absolute path\n"};

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TraceCase &c = cases[i];
    // The three absolute cases are the last three, at indices 4 to 6, so i - 4 selects their
    // expectation.
    std::string want = c.expected ? c.expected : absolute_expected[i - 4];
    // Each case runs twice, each in its own child, so the trace setting and its output stay
    // separate. Tracing goes to stderr only, and stdout must stay empty either way.
    for (bool on : {true, false}) {
      auto r = run_in_child([&] {
        search_set_trace(on);
        ListHolder h;
        c.body(h.list);
      });
      EXPECT_TRUE(r.exited(0)) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, on ? want : "") << c.what << (on ? " (trace on)" : " (trace off)");
    }
  }
}

} // namespace
