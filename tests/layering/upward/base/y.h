#include "base/result.h"
#include "cli/command.h"
