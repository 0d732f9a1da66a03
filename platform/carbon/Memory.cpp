// The platform's memory service and process exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zqv/carbon.h"

extern "C" {

Ptr NewPtr(Size byteCount) {
  if (byteCount < 0) return nullptr;
  // Asking for 0 bytes allocates 1, since calloc may return null for size 0; NewPtrClear relies on
  // the zeroing.
  return static_cast<Ptr>(std::calloc(1, byteCount == 0 ? 1 : static_cast<std::size_t>(byteCount)));
}

Ptr NewPtrClear(Size byteCount) { return NewPtr(byteCount); }

void DisposePtr(Ptr p) { std::free(p); }

void ExitToShell(void) {
  // _exit runs no exit handlers and flushes no streams, so buffered output would be lost without
  // these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}
}
