// The thread-safety annotations and annotated mutexes, for the platform's own code: the
// build's zqv/thread_safety.h, which the platform's programs and the host runtime use too.
#pragma once

#include "zqv/thread_safety.h"
