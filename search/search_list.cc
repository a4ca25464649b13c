#include "search/search_list.h"
