#pragma once
// The POSIX backend: descriptors, pipes, vfork, exec and wait.

#include "pipeline/pex_record.h"

// The one POSIX instance of the backend table; constant and stateless, shared
// by every pipeline. Binary-mode arguments are ignored.
extern const pex_backend posix_backend;
