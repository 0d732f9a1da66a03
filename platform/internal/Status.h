// Status and StatusOr, for the platform's own code: the public zqv/status.h, which host
// programs use too.
#pragma once

#include "zqv/status.h"
