// SPDX-License-Identifier: MIT
#include "pipeline/temp_file.h"

#include "support/join.h"

// Joins the temporary directory, the prefix, six placeholder "X" characters and the suffix into
// one new string.
char *temp_file_template(const char *prefix, const char *suffix) {
  return join_strings(temp_directory(), prefix != nullptr ? prefix : "cc", "XXXXXX",
                      suffix != nullptr ? suffix : "", nullptr);
}
