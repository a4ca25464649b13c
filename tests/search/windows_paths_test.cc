// SPDX-License-Identifier: MIT
// Search lists and relocation with Windows paths: "/" and the backslash both
// separate, a drive letter or a separator begins an absolute path, ";"
// separates list entries, and files are found under names that are not ASCII.

#include <io.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/relocate.h"
#include "search/search_list.h"
#include "tests/common/search_list_release.h"
#include "tests/common/test_util.h"

namespace {

using vex_test::case_name;
using vex_test::CStr;
using vex_test::PrintTo;
using vex_test::ScopedEnv;
using vex_test::TempDir;

struct ListHolder {
  search_list list{};
  ~ListHolder() { vex_test::release_search_list(list); }
};

std::vector<std::string> prefixes(const search_list &list) {
  std::vector<std::string> out;
  for (const search_entry *e = list.entries; e != nullptr; e = e->next)
    out.emplace_back(e->prefix);
  return out;
}

std::string text(char *owned) {
  CStr holder(owned);
  return holder ? holder.get() : "<null>";
}

// A folder whose name has a space and letters outside ASCII, as an
// installation under "Program Files" or a user's own folder may.
constexpr char kAwkwardName[] = "Outils de d\xc3\xa9v \xe6\x97\xa5";

// --- Splitting lists ---------------------------------------------------------

struct SplitCase {
  const char *name = "";
  const char *input = "";
  std::vector<std::string> entries = {};
};

class ListSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ListSplit, OnSemicolonsWithTheSeparatorMadeSure) {
  const SplitCase &c = GetParam();
  ListHolder h;
  search_list_from_string(c.input, &h.list);
  EXPECT_EQ(prefixes(h.list), c.entries);
}

const SplitCase kSplitCases[] = {
    {.name = "DriveLetterColonIsNoSeparator", .input = "C:\\bin", .entries = {"C:\\bin/"}},
    {.name = "BackslashAtTheEndKept", .input = "C:\\bin\\", .entries = {"C:\\bin\\"}},
    {.name = "SlashAtTheEndKept", .input = "c:/bin/", .entries = {"c:/bin/"}},
    {.name = "Several",
     .input = "C:\\a;D:/b;\\\\server\\share\\tools",
     .entries = {"C:\\a/", "D:/b/", "\\\\server\\share\\tools/"}},
    {.name = "EmptyEntries", .input = ";C:\\a;;", .entries = {"./", "C:\\a/", "./", "./"}},
    {.name = "QuotesDropped",
     .input = "\"C:\\Program Files\\x\";C:\\y",
     .entries = {"C:\\Program Files\\x/", "C:\\y/"}},
    {.name = "SemicolonInQuotesKept",
     .input = "\"C:\\semi;colon\";\"C:\\z\\\"",
     .entries = {"C:\\semi;colon/", "C:\\z\\"}},
    {.name = "VerbatimGetsABackslash",
     .input = "\\\\?\\C:\\dir;\\\\?\\UNC\\server\\share",
     .entries = {"\\\\?\\C:\\dir\\", "\\\\?\\UNC\\server\\share\\"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListSplit, ::testing::ValuesIn(kSplitCases), case_name);

// --- Components and relocation ---------------------------------------------

struct ComponentCase {
  const char *name = "";
  const char *path = "";
  std::vector<std::string> components = {};
};

class Components : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(Components, EndInTheirRunOfEitherSeparator) {
  const ComponentCase &c = GetParam();
  std::int32_t count = -1;
  char **split = split_dir_components(c.path, &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> got;
  for (char **p = split; *p != nullptr; ++p)
    got.emplace_back(*p);
  free_dir_components(split);
  EXPECT_EQ(got, c.components);
  EXPECT_EQ(count, static_cast<std::int32_t>(c.components.size()));
}

const ComponentCase kComponentCases[] = {
    {.name = "Drive",
     .path = "C:\\x\\bin\\vex-ar.exe",
     .components = {"C:\\", "x\\", "bin\\", "vex-ar.exe"}},
    {.name = "Mixed", .path = "C:/x\\/bin\\", .components = {"C:/", "x\\/", "bin\\"}},
    {.name = "Unc",
     .path = "\\\\server\\share\\bin\\vex-ar.exe",
     .components = {"\\\\", "server\\", "share\\", "bin\\", "vex-ar.exe"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Components, ::testing::ValuesIn(kComponentCases), case_name);

struct RelocateCase {
  const char *name = "";
  const char *program = "";
  const char *bin = "/usr/local/bin/";
  const char *target = "/usr/local/lib/vex/";
  const char *expected = nullptr; // null: no relocated form
};

class WindowsRelocation : public ::testing::TestWithParam<RelocateCase> {};

TEST_P(WindowsRelocation, FromTheProgramsOwnPath) {
  const RelocateCase &c = GetParam();
  EXPECT_EQ(text(relocate_prefix_from_path(c.program, c.bin, c.target)),
            c.expected ? c.expected : "<null>");
}

const RelocateCase kRelocateCases[] = {
    {.name = "DriveLetter",
     .program = "C:\\Tools\\vex\\bin\\vex-ar.exe",
     .expected = "C:\\Tools\\vex\\bin\\../lib/vex/"},
    {.name = "Unc",
     .program = "\\\\server\\share\\vex\\bin\\vex-ar.exe",
     .expected = "\\\\server\\share\\vex\\bin\\../lib/vex/"},
    {.name = "NonAscii",
     .program = "D:\\Outils de d\xc3\xa9v \xe6\x97\xa5\\bin\\vex-nm.exe",
     .expected = "D:\\Outils de d\xc3\xa9v \xe6\x97\xa5\\bin\\../lib/vex/"},
    // A configured Windows directory, written with "/" as CMake writes it.
    {.name = "ConfiguredDriveDirectories",
     .program = "E:\\moved\\bin\\vex-ar.exe",
     .bin = "C:/vex/bin/",
     .target = "C:/vex/libexec/vex/",
     .expected = "E:\\moved\\bin\\../libexec/vex/"},
    // The program runs from the configured bin directory itself, whichever
    // separators either is written with: nothing to relocate.
    {.name = "RunsFromTheConfiguredBin",
     .program = "C:\\vex\\bin\\vex-ar.exe",
     .bin = "C:/vex/bin/",
     .target = "C:/vex/lib/vex/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowsRelocation, ::testing::ValuesIn(kRelocateCases), case_name);

// --- Files on disk ----------------------------------------------------------

// Moves into a folder for the scope, then back.
class WorkingDirectory {
public:
  explicit WorkingDirectory(const std::string &dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(vex_test::fs_path(dir));
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
  std::filesystem::path old_;
};

class WindowsFiles : public ::testing::Test {
protected:
  WindowsFiles() : dir_(tmp_.path() + "\\" + kAwkwardName) { vex_test::make_dirs(dir_); }
  TempDir tmp_;
  std::string dir_;
};

TEST_F(WindowsFiles, FoundUnderANonAsciiFolder) {
  vex_test::write_file(dir_ + "\\ar.exe", "");
  vex_test::make_dirs(dir_ + "\\nm.exe");
  ListHolder h;
  search_list_append(&h.list, (tmp_.path() + "\\").c_str());
  search_list_from_string(dir_.c_str(), &h.list);
  EXPECT_EQ(text(search_list_find(&h.list, "ar.exe", X_OK)), dir_ + "/ar.exe");
  // A directory of the name is passed over.
  EXPECT_EQ(text(search_list_find(&h.list, "nm.exe", X_OK)), "<null>");
}

// An absolute name, with a drive letter or a leading separator, is only
// tested itself, whatever the list holds.
TEST_F(WindowsFiles, AbsoluteNamesAreTestedThemselves) {
  std::string file = dir_ + "\\ranlib.exe";
  vex_test::write_file(file, "");
  ListHolder h;
  search_list_append(&h.list, "C:\\nonexistent\\");
  EXPECT_EQ(text(search_list_find(&h.list, file.c_str(), X_OK)), file);
  // Without its drive the name is on the working directory's drive.
  std::string without_drive = file.substr(2);
  ASSERT_EQ(without_drive[0], '\\');
  {
    WorkingDirectory here(tmp_.path());
    EXPECT_EQ(text(search_list_find(&h.list, without_drive.c_str(), R_OK)), without_drive);
  }
  EXPECT_EQ(text(search_list_find(&h.list, "C:\\nonexistent\\ar.exe", X_OK)), "<null>");
}

// Windows keeps one permission bit: read-only files fail W_OK only.
TEST_F(WindowsFiles, ReadOnlyFailsOnlyWriteAccess) {
  vex_test::write_file(dir_ + "\\plugin.dll", "", 0444);
  ListHolder h;
  search_list_append(&h.list, (dir_ + "\\").c_str());
  EXPECT_EQ(text(search_list_find(&h.list, "plugin.dll", R_OK)), dir_ + "\\plugin.dll");
  EXPECT_EQ(text(search_list_find(&h.list, "plugin.dll", W_OK)), "<null>");
}

TEST_F(WindowsFiles, ListFromAVariableWithNonAsciiText) {
  std::string value = dir_ + ";C:\\other";
  ScopedEnv env("VEX_TEST_LIST", value.c_str());
  ListHolder h;
  search_list_from_env("VEX_TEST_LIST", &h.list);
  EXPECT_EQ(prefixes(h.list), (std::vector<std::string>{dir_ + "/", "C:\\other/"}));
}

// The final path of the file, spelt without the "\\?\" that the system puts
// in front; a path that names nothing comes back unchanged.
TEST_F(WindowsFiles, CanonicalPathWithoutVerbatimPrefix) {
  vex_test::write_file(dir_ + "\\vex-ar.exe", "");
  std::string roundabout = dir_ + "\\..\\" + kAwkwardName + "/vex-ar.exe";
  std::string resolved = text(canonical_path(roundabout.c_str()));
  EXPECT_EQ(resolved.rfind("\\\\?\\", 0), std::string::npos) << resolved;
  EXPECT_EQ(resolved.substr(resolved.size() - 11), "\\vex-ar.exe");
  EXPECT_NE(resolved.find(std::string("\\") + kAwkwardName + "\\"), std::string::npos) << resolved;
  EXPECT_EQ(resolved.find(".."), std::string::npos) << resolved;
  std::string missing = dir_ + "\\missing.exe";
  EXPECT_EQ(text(canonical_path(missing.c_str())), missing);
}

// A bare program name is looked up along "PATH", split on ";".
TEST_F(WindowsFiles, BareProgramNameAlongPath) {
  vex_test::write_file(dir_ + "\\vex-ar.exe", "");
  std::string path = "C:\\nonexistent;" + dir_;
  ScopedEnv env("PATH", path.c_str());
  std::string found = text(relocate_program_path("vex-ar.exe", /*resolve_links=*/false));
  EXPECT_EQ(found, dir_ + "/vex-ar.exe");
}

} // namespace
