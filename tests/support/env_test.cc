// SPDX-License-Identifier: MIT
// The environment read as UTF-8, on every host.

#include "support/env.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/common/test_util.h"

namespace {

using vex_test::ScopedEnv;

struct Read {
  bool set = false;
  std::string value;
};

Read read(const char *name) {
  char *owned = reinterpret_cast<char *>(1);
  const char *value = env_value(name, &owned);
  vex_test::CStr holder(owned);
  Read r;
  if (value != nullptr) {
    r.set = true;
    r.value = value;
  }
  // The storage handed out is the value's, or there is none.
  if (owned != nullptr) {
    EXPECT_EQ(value, owned);
  }
  return r;
}

TEST(EnvValue, UnsetIsNull) {
  ScopedEnv env("VEX_TEST_ENV", nullptr);
  Read r = read("VEX_TEST_ENV");
  EXPECT_FALSE(r.set);
}

TEST(EnvValue, EmptyIsSet) {
  ScopedEnv env("VEX_TEST_ENV", "");
  Read r = read("VEX_TEST_ENV");
  EXPECT_TRUE(r.set);
  EXPECT_EQ(r.value, "");
}

// Beyond ASCII, and beyond the basic plane: on Windows the value passes
// through UTF-16 and must come back byte for byte.
TEST(EnvValue, TextBeyondAsciiComesBackExactly) {
  const char *text = "C:\\Outils de d\xc3\xa9v \xe6\x97\xa5\\bin;a\xf0\x9f\x94\xa7z";
  ScopedEnv env("VEX_TEST_ENV", text);
  Read r = read("VEX_TEST_ENV");
  EXPECT_TRUE(r.set);
  EXPECT_EQ(r.value, text);
}

// A value longer than any fixed buffer a reader might start with (and
// within Windows' limit of 32767 units).
TEST(EnvValue, LongValue) {
  std::string text(30000, 'x');
  text += "\xc3\xa9";
  ScopedEnv env("VEX_TEST_ENV", text.c_str());
  Read r = read("VEX_TEST_ENV");
  EXPECT_EQ(r.value.size(), text.size());
  EXPECT_TRUE(r.value == text);
}

} // namespace
