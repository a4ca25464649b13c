// SPDX-License-Identifier: MIT
// Installation-relative directories and the path operations beneath them.

#include "search/relocate.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/alloc_seam.h"
#include "tests/common/test_util.h"

namespace {

using vex_test::CStr;
using vex_test::ScopedEnv;
using vex_test::TempDir;

constexpr const char *bin_dir = "/usr/local/bin/";
constexpr const char *lib_dir = "/usr/local/lib/vex/";
constexpr const char *libexec_dir = "/usr/local/libexec/vex/";

std::string show(char *s) {
  CStr holder(s);
  return holder ? holder.get() : "<null>";
}

std::string relocate(const std::string &program, const char *bin, const char *target,
                     bool resolve) {
  return show(relocate_prefix_core(program.c_str(), bin, target, resolve));
}

std::string real(const std::string &path) {
  char buf[PATH_MAX];
  EXPECT_NE(realpath(path.c_str(), buf), nullptr) << path;
  return buf;
}

// Components of a path, or "<null>".
std::vector<std::string> split(const char *path, std::int32_t *count = nullptr) {
  char **c = split_dir_components(path, count);
  if (c == nullptr)
    return {"<null>"};
  std::vector<std::string> out;
  for (char **p = c; *p != nullptr; ++p)
    out.emplace_back(*p);
  free_dir_components(c);
  return out;
}

// ---- splitting paths into components

struct SplitCase {
  const char *path;
  std::vector<std::string> components;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

class SplitComponents : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitComponents, KeepEachRunOfSlashesAndJoinBack) {
  const SplitCase &c = GetParam();
  std::int32_t count = -7;
  EXPECT_EQ(split(c.path, &count), c.components);
  EXPECT_EQ(count, static_cast<std::int32_t>(c.components.size()));
  EXPECT_EQ(split(c.path, nullptr), c.components); // the count is optional
}

INSTANTIATE_TEST_SUITE_P(
    Search, SplitComponents,
    ::testing::Values(SplitCase{"/usr/local/bin/", {"/", "usr/", "local/", "bin/"}},
                      SplitCase{"a//b/c", {"a//", "b/", "c"}}, SplitCase{"/", {"/"}},
                      SplitCase{"////", {"////"}}, SplitCase{"name", {"name"}},
                      SplitCase{"//x//", {"//", "x//"}}, SplitCase{"./a", {"./", "a"}},
                      SplitCase{"/opt/x/bin/vex-ar", {"/", "opt/", "x/", "bin/", "vex-ar"}}));

TEST(SplitComponentsEdge, EmptyPathYieldsNothingAndLeavesTheCount) {
  std::int32_t count = 42;
  EXPECT_EQ(split_dir_components("", &count), nullptr);
  EXPECT_EQ(count, 42);
  free_dir_components(nullptr);
}

TEST(SplitComponentsEdge, ComponentsAreSizedExactly) {
  std::string path = "/" + std::string(5000, 'p') + "//q";
  EXPECT_EQ(split(path.c_str()),
            (std::vector<std::string>{"/", std::string(5000, 'p') + "//", "q"}));
  alloc_seam::Scope scope;
  char **c = split_dir_components("ab/c", nullptr);
  // The array of 1 run + 2 entries, then "ab/" and "c".
  EXPECT_EQ(alloc_seam::allocations(), 3);
  EXPECT_EQ(alloc_seam::last_request(), 2u);
  free_dir_components(c);
  EXPECT_EQ(alloc_seam::outstanding(), 0);
}

TEST(SplitComponentsEdge, EachFailedAllocationReleasesEverything) {
  for (long k = 0;; ++k) {
    char **c;
    long left;
    {
      alloc_seam::Scope scope(k);
      c = split_dir_components("/usr//local/bin/tail", nullptr);
      free_dir_components(c);
      left = alloc_seam::outstanding();
    }
    EXPECT_EQ(left, 0) << "failing allocation " << k;
    if (c != nullptr) {
      EXPECT_EQ(k, 6); // the array, then five components
      break;
    }
  }
}

// ---- base names

TEST(BaseName, PosixForm) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"dir/sub/file", "file"}, {"file", "file"}, {"dir/", ""}, {"/", ""}, {"", ""},
      {"a\\b", "a\\b"},         {"c:x", "c:x"},   {"//x", "x"}};
  for (auto [path, base] : cases) {
    const char *got = path_base_name(path);
    EXPECT_STREQ(got, base) << path;
    // A pointer into the argument, at its end for an empty base.
    EXPECT_EQ(got, path + std::strlen(path) - std::strlen(base)) << path;
  }
}

TEST(BaseName, DosForm) {
  const std::vector<std::pair<const char *, const char *>> cases = {{"c:name", "name"},
                                                                    {"C:\\dir\\name", "name"},
                                                                    {"z:dir/sub\\n", "n"},
                                                                    {"1:name", "1:name"},
                                                                    {"dir\\file", "file"},
                                                                    {"a/b\\", ""},
                                                                    {"\xe9:name", "\xe9:name"},
                                                                    {"@:x", "@:x"},
                                                                    {"[:x", "[:x"},
                                                                    {"c:", ""},
                                                                    {"c", "c"},
                                                                    {"", ""},
                                                                    {"ab:c", "ab:c"}};
  for (auto [path, base] : cases) {
    const char *got = path_base_name_dos(path);
    EXPECT_STREQ(got, base) << path;
    EXPECT_EQ(got, path + std::strlen(path) - std::strlen(base)) << path;
  }
}

// The separator a directory without one gets: "/", but a backslash after a
// Windows path in the verbatim form, in which "/" separates nothing. On a
// POSIX host always "/".
TEST(SeparatorToAdd, BackslashOnlyAfterAVerbatimPath) {
  const std::pair<const char *, const char *> cases[] = {
      {"C:\\dir", "/"},
      {"dir", "/"},
      {"\\\\server\\share", "/"},
      {"\\\\?\\C:\\dir", "\\"},
      {"\\\\?\\UNC\\server\\share", "\\"},
      {"\\\\.\\pipe", "/"},
      {"", "/"},
  };
  for (auto [dir, separator] : cases) {
    EXPECT_STREQ(path_separator_to_add_dos(dir), separator) << dir;
    EXPECT_STREQ(path_separator_to_add(dir), "/") << dir;
  }
}

// ---- canonical paths

TEST(CanonicalPath, ResolvesLinksOrCopies) {
  TempDir tmp;
  vex_test::make_dirs(tmp / "real/bin");
  vex_test::write_file(tmp / "real/bin/f", "");
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(show(canonical_path((tmp / "link/bin/../bin/f").c_str())), real(tmp / "real/bin/f"));
  EXPECT_EQ(show(canonical_path("relative/missing")), "relative/missing");
  EXPECT_EQ(show(canonical_path("")), "");
  // A resolved path longer than 1024 bytes comes back whole: the buffer given
  // to realpath holds the host's longest path.
  std::string deep = real(tmp.path());
  for (int i = 0; i < 8; ++i)
    deep += "/" + std::string(200, static_cast<char>('a' + i));
  vex_test::make_dirs(deep);
  vex_test::write_file(deep + "/f", "");
  ASSERT_EQ(symlink(deep.c_str(), (tmp / "deep").c_str()), 0);
  ASSERT_GT(deep.size(), 1600u);
  EXPECT_EQ(show(canonical_path((tmp / "deep/f").c_str())), deep + "/f");
  // Longer than the host allows: kept as it is.
  std::string huge = "/" + std::string(3 * PATH_MAX, 'h');
  EXPECT_EQ(show(canonical_path(huge.c_str())), huge);
}

// A path spelt as realpath gives it and free of links is its own canonical
// form; any link along it, or any other spelling, is resolved as realpath
// resolves it.
TEST(CanonicalPath, TakesAPlainPathAsItIsAndResolvesEveryOther) {
  TempDir tmp;
  const std::string root = real(tmp.path());
  vex_test::make_dirs(root + "/real/bin");
  vex_test::write_file(root + "/real/bin/f", "");
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("f", (root + "/real/bin/filelink").c_str()), 0);
  const std::string file = root + "/real/bin/f";
  const struct {
    std::string given, expected;
  } cases[] = {
      {file, file},
      {root + "/dirlink/bin/f", file},
      {root + "/real/bin/filelink", file},
      {root + "/real/bin//f", file},
      {root + "/real/./bin/f", file},
      {root + "/real/bin/../bin/f", file},
      {root + "/real/bin/", root + "/real/bin"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(show(canonical_path(c.given.c_str())), c.expected) << c.given;
}

// ---- relocation: computations on paths as written

struct RelocCase {
  const char *program, *bin, *target, *result;
};

void PrintTo(const RelocCase &c, std::ostream *os) {
  *os << '"' << c.program << " " << c.bin << " " << c.target << '"';
}

class RelocateTable : public ::testing::TestWithParam<RelocCase> {};

TEST_P(RelocateTable, ComputesTheRelativePlace) {
  const RelocCase &c = GetParam();
  // Programs given with a "/" are used as they are; none of them exists, so
  // resolving links changes nothing either.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(relocate(c.program, c.bin, c.target, /*resolve=*/false), c.result);
  EXPECT_EQ(relocate(c.program, c.bin, c.target, /*resolve=*/true), c.result);
  // The program's path worked out once, then relocated: the same result.
  CStr full(relocate_program_path(c.program, /*resolve_links=*/true));
  ASSERT_TRUE(full);
  EXPECT_EQ(show(relocate_prefix_from_path(full.get(), c.bin, c.target)), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Search, RelocateTable,
    ::testing::Values(
        RelocCase{"/opt/x/bin/vex-ar", bin_dir, lib_dir, "/opt/x/bin/../lib/vex/"},
        RelocCase{"/opt/x/bin/vex-ar", bin_dir, libexec_dir, "/opt/x/bin/../libexec/vex/"},
        RelocCase{"/opt/bin/vex-ar", bin_dir, lib_dir, "/opt/bin/../lib/vex/"},
        RelocCase{"/a/b/c/d/e/vex-nm", bin_dir, lib_dir, "/a/b/c/d/e/../lib/vex/"},
        // From the configured bin directory itself: nothing to relocate.
        RelocCase{"/usr/local/bin/vex-ar", bin_dir, lib_dir, "<null>"},
        // Components compare as written.
        RelocCase{"/usr//local/bin/vex-ar", bin_dir, lib_dir, "/usr//local/bin/../lib/vex/"},
        RelocCase{"/usr/local/bin/sub/vex-ar", bin_dir, lib_dir, "/usr/local/bin/sub/../lib/vex/"},
        RelocCase{"rel/bin/vex-ar", bin_dir, lib_dir, "rel/bin/../lib/vex/"},
        // The target under the bin prefix: no "../" at all.
        RelocCase{"/opt/bin/vex-ar", bin_dir, "/usr/local/bin/plugins/", "/opt/bin/plugins/"},
        // A target that is a parent of the bin prefix.
        RelocCase{"/opt/x/bin/vex-ar", bin_dir, "/usr/", "/opt/x/bin/../../"},
        // Prefixes with no common component.
        RelocCase{"/opt/x/bin/vex-ar", "bin/", "lib/", "<null>"},
        RelocCase{"/opt/x/bin/vex-ar", "/usr/bin/", "usr/lib/", "<null>"},
        // Slash-only prefixes and programs.
        RelocCase{"/opt/x/bin/vex-ar", "/", "/", "/opt/x/bin/"},
        RelocCase{"/opt/x/bin/vex-ar", "/", "/lib/", "/opt/x/bin/lib/"},
        RelocCase{"///", bin_dir, lib_dir, "../lib/vex/"},
        RelocCase{"/vex-ar", "/", lib_dir, "<null>"},
        // Empty prefixes split into nothing.
        RelocCase{"/opt/x/bin/vex-ar", "", lib_dir, "<null>"},
        RelocCase{"/opt/x/bin/vex-ar", bin_dir, "", "<null>"}));

TEST(Relocate, NullArgumentsGiveNullBeforeAnyWork) {
  alloc_seam::Scope scope;
  EXPECT_EQ(relocate_prefix(nullptr, bin_dir, lib_dir), nullptr);
  EXPECT_EQ(relocate_prefix("/opt/bin/vex-ar", nullptr, lib_dir), nullptr);
  EXPECT_EQ(relocate_prefix_unresolved("/opt/bin/vex-ar", bin_dir, nullptr), nullptr);
  EXPECT_EQ(relocate_prefix_core(nullptr, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(relocate_program_path(nullptr, true), nullptr);
  EXPECT_EQ(relocate_prefix_from_path(nullptr, bin_dir, lib_dir), nullptr);
  EXPECT_EQ(relocate_prefix_from_path("/opt/bin/vex-ar", bin_dir, nullptr), nullptr);
  EXPECT_EQ(alloc_seam::allocations(), 0);
}

TEST(Relocate, ResultIsAllocatedAtItsExactLength) {
  alloc_seam::Scope scope;
  char *r = relocate_prefix_unresolved("/opt/x/bin/vex-ar", bin_dir, lib_dir);
  EXPECT_EQ(alloc_seam::last_request(), 23u);
  EXPECT_STREQ(r, "/opt/x/bin/../lib/vex/");
  std::free(r);
  EXPECT_EQ(alloc_seam::outstanding(), 0);
}

TEST(Relocate, VeryLongProgramPath) {
  std::string dir = "/" + std::string(70000, 'd') + "/bin/";
  EXPECT_EQ(relocate(dir + "vex-ar", bin_dir, lib_dir, false), dir + "../lib/vex/");
  EXPECT_EQ(relocate(dir + "vex-ar", bin_dir, lib_dir, true), dir + "../lib/vex/");
}

TEST(Relocate, EmptyProgramGivesNull) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(relocate("", bin_dir, lib_dir, false), "<null>");
  EXPECT_EQ(relocate("", bin_dir, lib_dir, true), "<null>");
}

// ---- relocation with real files: links and the search along "PATH"

class RelocateFiles : public vex_test::HygieneTest {
protected:
  void SetUp() override {
    HygieneTest::SetUp();
    root = real(tmp.path());
    vex_test::make_dirs(root + "/real/bin");
    vex_test::make_dirs(root + "/other/bin");
    vex_test::make_dirs(root + "/dir/vex-ar");
    vex_test::make_dirs(root + "/plain");
    vex_test::write_file(root + "/real/bin/vex-ar", "#!/bin/sh\n", 0755);
    vex_test::write_file(root + "/other/bin/vex-ar", "#!/bin/sh\n", 0755);
    vex_test::write_file(root + "/plain/vex-ar", "data", 0644);
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  }
  // The configured bin prefix is the real installation's.
  std::string bin() const { return root + "/real/bin/"; }
  std::string lib() const { return root + "/real/lib/vex/"; }

  // Relocates `program` from a child whose working directory is `cwd`; the
  // result, or "<null>", comes back on standard output.
  std::string relocate_in(const std::string &cwd, const char *program, const char *bin,
                          const char *target, bool resolve) {
    auto r = vex_test::run_in_child([&] {
      if (chdir(cwd.c_str()) != 0)
        _exit(2);
      std::printf("%s", show(relocate_prefix_core(program, bin, target, resolve)).c_str());
    });
    EXPECT_TRUE(r.exited(0)) << r.err;
    return r.out;
  }

  TempDir tmp;
  std::string root;
};

TEST_F(RelocateFiles, LinksResolvedOrNot) {
  std::string prog = root + "/link/bin/vex-ar";
  // Resolved, the program runs from the bin prefix itself.
  EXPECT_EQ(relocate(prog, bin().c_str(), lib().c_str(), true), "<null>");
  // As written, it runs from elsewhere.
  EXPECT_EQ(relocate(prog, bin().c_str(), lib().c_str(), false), root + "/link/bin/../lib/vex/");
  // A moved installation reached through a link relocates to the real place.
  EXPECT_EQ(relocate(prog, bin_dir, lib_dir, true), root + "/real/bin/../lib/vex/");
}

TEST_F(RelocateFiles, BareNameIsFoundAlongPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Directories and non-executable files of the name are passed over.
      {root + "/dir:" + root + "/plain:" + root + "/other/bin", root + "/other/bin/../lib/vex/"},
      {root + "/plain/:" + root + "/other/bin/", root + "/other/bin/../lib/vex/"},
      {"/nonexistent:" + root + "/real/bin", "<null>"}, // found in bin itself
      {root + "/dir/vex-ar/:" + root + "/other/bin//", root + "/other/bin//../lib/vex/"},
  };
  for (const auto &[path, want] : cases) {
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(relocate("vex-ar", bin().c_str(), lib().c_str(), false), want) << path;
  }
}

TEST_F(RelocateFiles, EmptyPathElementsTryTheWorkingDirectory) {
  std::string cwd = root + "/other/bin";
  for (const char *path : {"", ":", ":/nonexistent", "/nonexistent:", "/a::/b"}) {
    ScopedEnv env("PATH", path);
    EXPECT_EQ(relocate_in(cwd, "vex-ar", bin_dir, lib_dir, false), "./../lib/vex/") << path;
    EXPECT_EQ(relocate_in(cwd, "vex-ar", bin_dir, lib_dir, true), cwd + "/../lib/vex/") << path;
  }
}

TEST_F(RelocateFiles, BareNameNotFoundIsUsedUnchanged) {
  std::string cwd = root + "/plain"; // holds vex-ar, but not executable
  for (const char *path : {"/nonexistent", static_cast<const char *>(nullptr)}) {
    ScopedEnv env("PATH", path);
    // As written, the name is a single component: only the climb and the rest.
    EXPECT_EQ(relocate_in(cwd, "vex-ar", bin_dir, lib_dir, false), "../lib/vex/");
    // Resolved, the file in the working directory gives its absolute path.
    EXPECT_EQ(relocate_in(cwd, "vex-ar", bin_dir, lib_dir, true), cwd + "/../lib/vex/");
    EXPECT_EQ(relocate_in(cwd, "absent", bin_dir, lib_dir, true), "../lib/vex/");
  }
}

// The scratch buffer holds the name, the longest element, a "/" and the
// terminator: strlen(name) + strlen(PATH) + 2 bytes for a non-empty PATH.
// Up to 4031 bytes it is on the stack, above that one more allocation.
TEST_F(RelocateFiles, LongPathMovesTheScratchBufferToTheHeap) {
  std::string tail = ":" + root + "/other/bin";
  auto path_of_length = [&](std::size_t len) {
    std::string pad = "/" + std::string(len - tail.size() - 1, 'p');
    return pad + tail;
  };
  struct Run {
    long allocations;
    unsigned long first_request;
    std::string result;
  };
  auto run = [&](const std::string &path, const std::string &program) {
    ScopedEnv env("PATH", path.c_str());
    Run out{};
    char *r;
    {
      alloc_seam::Scope count;
      r = relocate_prefix_unresolved(program.c_str(), bin_dir, lib_dir);
      out.allocations = alloc_seam::allocations();
      std::free(r);
      EXPECT_EQ(alloc_seam::outstanding(), 0) << path.size();
    }
    {
      // The first allocation made, failed so that its size can be read.
      alloc_seam::Scope fail(0);
      EXPECT_EQ(relocate_prefix_unresolved(program.c_str(), bin_dir, lib_dir), nullptr);
      out.first_request = alloc_seam::last_request();
      EXPECT_EQ(alloc_seam::outstanding(), 0);
    }
    out.result = show(relocate_prefix_unresolved(program.c_str(), bin_dir, lib_dir));
    return out;
  };

  std::string found = root + "/other/bin/vex-ar";
  Run direct = run("/nonexistent", found);
  EXPECT_EQ(direct.first_request, found.size() + 1); // the copy of the path

  const std::string want = root + "/other/bin/../lib/vex/";
  Run shortest = run(root + "/other/bin", "vex-ar");
  Run at_limit = run(path_of_length(4031 - 8), "vex-ar"); // n = 4031
  Run above = run(path_of_length(4032 - 8), "vex-ar");    // n = 4032
  Run huge = run(path_of_length(200000), "vex-ar");
  for (const Run *r : {&direct, &shortest, &at_limit, &above, &huge})
    EXPECT_EQ(r->result, want);
  // On the stack: no more allocations than with the path given directly.
  EXPECT_EQ(shortest.allocations, direct.allocations);
  EXPECT_EQ(at_limit.allocations, direct.allocations);
  EXPECT_EQ(at_limit.first_request, found.size() + 1);
  // On the heap: exactly one more, of n bytes, first of all, and released.
  EXPECT_EQ(above.allocations, direct.allocations + 1);
  EXPECT_EQ(above.first_request, 4032u);
  EXPECT_EQ(huge.allocations, direct.allocations + 1);
  EXPECT_EQ(huge.first_request, 200000u + 8);
}

// Every allocation of a relocation fails in turn: each time the result is
// null, nothing is left allocated and no message is written.
TEST_F(RelocateFiles, EachFailedAllocationReleasesEverything) {
  struct Setting {
    const char *what;
    std::string program;
    std::string path;
    bool resolve;
  };
  std::string long_path = "/" + std::string(5000, 'q') + ":" + root + "/link/bin";
  const std::vector<Setting> settings = {
      {"written", "/opt/x/bin/vex-ar", "/nonexistent", false},
      {"resolved through a link", root + "/link/bin/vex-ar", "/nonexistent", true},
      {"short PATH search", "vex-ar", root + "/plain:" + root + "/other/bin", false},
      {"long PATH search", "vex-ar", long_path, true},
  };
  for (const Setting &s : settings) {
    ScopedEnv env("PATH", s.path.c_str());
    std::string want = relocate(s.program, bin_dir, lib_dir, s.resolve);
    ASSERT_NE(want, "<null>") << s.what;
    for (long k = 0;; ++k) {
      auto r = vex_test::run_in_child([&] {
        alloc_seam::Scope scope(k);
        char *got = relocate_prefix_core(s.program.c_str(), bin_dir, lib_dir, s.resolve);
        long left = alloc_seam::outstanding() - (got ? 1 : 0);
        std::printf("%s\n%ld", got ? got : "<null>", left);
        std::free(got);
      });
      ASSERT_TRUE(r.exited(0)) << s.what << " " << k;
      EXPECT_EQ(r.err, "") << s.what << " " << k;
      std::size_t nl = r.out.find('\n');
      ASSERT_NE(nl, std::string::npos);
      EXPECT_EQ(r.out.substr(nl + 1), "0") << s.what << " failing allocation " << k;
      std::string got = r.out.substr(0, nl);
      if (got != "<null>") {
        EXPECT_EQ(got, want) << s.what;
        // Every allocation site was failed once: at least the copy of the
        // program's path and the result.
        EXPECT_GE(k, 2) << s.what;
        break;
      }
    }
  }
}

} // namespace
