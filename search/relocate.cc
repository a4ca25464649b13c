#include "search/relocate.h"
