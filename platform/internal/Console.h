// The platform's console: where NSLog, CFShow and DebugStr lines go. Each call writes one whole
// line to standard error, or to the console sink while one is installed (see Hooks.h).
#pragma once

#include <string_view>

namespace zqv::platform {

enum class ConsoleKind {
  kLog,    // NSLog: standard error gets the time, process name and pid before the text
  kShow,   // CFShow
  kDebug,  // DebugStr
};

// Writes `text` as one line (a trailing newline is added). Safe from any thread.
void consoleWriteLine(ConsoleKind kind, std::string_view text);

}  // namespace zqv::platform
