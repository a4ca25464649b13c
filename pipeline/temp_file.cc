#include "pipeline/temp_file.h"
