#include "pipeline/posix_backend.h"
