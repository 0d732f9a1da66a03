// Controls that tests choose explicitly. Nothing here is ever switched on by the platform
// itself: each control stays off until a test (or a benchmark) turns it on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqv/objc.h"

namespace zqv::platform::testing {

// ---- Object runtime ---------------------------------------------------------------------------
// While hidden, lookUpClass(name) answers nil (the class still exists for its instances).
ZQV_PLATFORM_API void hideClass(const char* name, bool hidden);

struct SentMessage {
  std::string receiverClass;  // class name of the receiver; for a class message, the class name
  bool toClass;               // true for a class message
  std::string selector;
};
// Records every send (including sends to nil, with receiverClass "nil") from every thread until
// stopRecording. Starting again clears what was recorded.
ZQV_PLATFORM_API void startRecording();
ZQV_PLATFORM_API void stopRecording();
ZQV_PLATFORM_API std::vector<SentMessage> recordedMessages();
// How many recorded sends match the class name (empty matches any) and selector.
ZQV_PLATFORM_API std::size_t countSent(std::string_view receiverClass, std::string_view selector);

// ---- Console: NSLog, CFShow and DebugStr lines
// ---------------------------------------------------- While capturing, each line goes to the
// capture (without its trailing newline) instead of standard error. NSLog lines are captured
// without the time, process name and pid prefix.
ZQV_PLATFORM_API void startConsoleCapture();
ZQV_PLATFORM_API std::vector<std::string> stopConsoleCapture();
ZQV_PLATFORM_API std::vector<std::string> consoleLines();  // captured so far, still capturing

// ---- Memory figures ----------------------------------------------------------------------------
// A resident size (bytes) that task_info answers instead of the kernel's figure; nullopt ends it.
ZQV_PLATFORM_API void setResidentSize(std::optional<std::uint64_t> bytes);
// While set, task_info answers KERN_FAILURE.
ZQV_PLATFORM_API void setTaskInfoFails(bool fails);

// ---- Clock -------------------------------------------------------------------------------------
// A manual clock for event-loop timers: time stands still until advanceClock. With it,
// RunCurrentEventLoop does not wait for time to pass: it fires what is due and returns when no
// work is left. runCurrentEventLoopUntil still waits, in real time and up to its timeout, for
// work that other threads post while its condition is false; only timer time is manual.
// useManualClock(false) goes back to the real clock, which goes on from the manual time.
ZQV_PLATFORM_API void useManualClock(bool manual);
// Moves the manual clock forward; due timers fire the next time their loop runs.
ZQV_PLATFORM_API void advanceClock(double seconds);

// ---- Speech platform
// ----------------------------------------------------------------------------- Makes
// NSVoiceLocaleIdentifier nil, as on an older platform, or gives it back.
ZQV_PLATFORM_API void setVoiceLocaleIdentifierAvailable(bool available);
// Names the speech engine to use from now on ("espeak", or "scripted", whose behaviour
// engine/scripted/ScriptedEngine.h lets a test set); null goes back to the usual choice (the
// setting ZQV_SPEECH_ENGINE, else espeak-ng). Synthesizers already speaking keep their engine.
ZQV_PLATFORM_API void useSpeechEngine(const char* name);

}  // namespace zqv::platform::testing
