/*
 * Builds each console line under one mutex, which also guards the installed sink. With a sink, the
 * bare text goes to it and standard error gets nothing. Otherwise log lines get a prefix, and the
 * line is written out before the mutex is released, so lines of different threads do not mix.
 */
#include "internal/Console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"

namespace zqv::platform {
namespace {

Mutex& consoleMutex() {
  static Mutex mutex;
  return mutex;
}
hooks::ConsoleSink gSink ZQV_GUARDED_BY(consoleMutex()) = nullptr;

std::string processName() {
  char buffer[256];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "process";
  buffer[n] = '\0';
  std::string path(buffer);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of `data` to standard error, retrying short writes.
void writeAll(const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, and callers are not told.
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void consoleWriteLine(ConsoleKind kind, std::string_view text) {
  MutexLock lock(consoleMutex());
  if (gSink != nullptr) {
    // Runs with the mutex held, which is not recursive: a sink must not write to the console or
    // replace the sink.
    gSink(text);
    return;
  }
  std::string line;
  if (kind == ConsoleKind::kLog) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below a second: 1234567 ms gives 567, printed as .567.
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s.%03d ", stamp, static_cast<int>(millis.count()));
    static const std::string name = processName();
    line = prefix + name + "[" + std::to_string(getpid()) + "] ";
  }
  line.append(text);
  line.push_back('\n');
  writeAll(line);
}

void hooks::setConsoleSink(ConsoleSink sink) {
  MutexLock lock(consoleMutex());
  gSink = sink;
}
}  // namespace zqv::platform
