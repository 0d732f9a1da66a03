// The debugger string: a length-prefixed message written as one console line.
#include <string_view>

#include "internal/Console.h"
#include "zqv/carbon.h"

extern "C" {

void DebugStr(ConstStr255Param debuggerMsg) {
  if (debuggerMsg == nullptr) return;
  const std::string_view text(reinterpret_cast<const char*>(debuggerMsg + 1), debuggerMsg[0]);
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kDebug, text);
}
}
