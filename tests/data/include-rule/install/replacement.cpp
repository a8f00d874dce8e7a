#include "replacement.h"
#include "planner.h"
