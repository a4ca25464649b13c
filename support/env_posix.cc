// SPDX-License-Identifier: MIT
#include "support/env.h"

#include <cstdlib>

// getenv's own storage comes back, so `*owned` stays null.
const char *env_value(const char *name, char **owned) {
  *owned = nullptr;
  return std::getenv(name);
}
