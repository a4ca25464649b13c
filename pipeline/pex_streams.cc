#include "pipeline/pex.h"
