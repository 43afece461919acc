#include "base/result.h"
#include "pkg/installer/installer.h"
