// Controls that tests choose explicitly, from the testing library (libzqvplatform_testing), which
// production programs never link. Nothing here is ever switched on by the platform itself: each
// control stays off until a test (or a benchmark) turns it on.
#pragma once

#include <chrono>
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
void hideClass(const char* name, bool hidden);

struct SentMessage {
  std::string receiverClass;  // class name of the receiver; for a class message, the class name
  bool toClass;               // true for a class message
  std::string selector;
};
// Records every send (including sends to nil, with receiverClass "nil") from every thread until
// stopRecording. Starting again clears what was recorded.
void startRecording();
void stopRecording();
std::vector<SentMessage> recordedMessages();
// How many recorded sends match the class name (empty matches any) and selector.
std::size_t countSent(std::string_view receiverClass, std::string_view selector);

// ---- Console: NSLog, CFShow and DebugStr lines
// ---------------------------------------------------- While capturing, each line goes to the
// capture (without its trailing newline) instead of standard error. NSLog lines are captured
// without the time, process name and pid prefix.
void startConsoleCapture();
std::vector<std::string> stopConsoleCapture();
std::vector<std::string> consoleLines();  // captured so far, still capturing

// ---- Memory figures ----------------------------------------------------------------------------
// A resident size (bytes) that task_info answers instead of the kernel's figure; nullopt ends it.
void setResidentSize(std::optional<std::uint64_t> bytes);
// While set, task_info answers KERN_FAILURE.
void setTaskInfoFails(bool fails);

// ---- Clock -------------------------------------------------------------------------------------
// A manual clock for event-loop timers: time stands still until advanceClock. With it,
// RunCurrentEventLoop does not wait for time to pass: it fires what is due and returns when no
// work is left. runCurrentEventLoopUntil still waits, in real time and up to its timeout, for
// work that other threads post while its condition is false; only timer time is manual.
// useManualClock(false) goes back to the real clock, which goes on from the manual time.
void useManualClock(bool manual);
// Moves the manual clock forward; due timers fire the next time their loop runs.
void advanceClock(double seconds);

// ---- Speech platform
// ----------------------------------------------------------------------------- Makes
// NSVoiceLocaleIdentifier nil, as on an older platform, or gives it back.
void setVoiceLocaleIdentifierAvailable(bool available);
// Names the speech engine to use from now on ("espeak", or "scripted", whose behaviour
// zqv/testing/scripted_engine.h lets a test set); null goes back to the usual choice (espeak-ng).
// Synthesizers already speaking keep their engine.
void useSpeechEngine(const char* name);

// Receives each run of samples that an utterance spoken aloud queues on its stream, with the
// stream position where the run starts. A run that starts before the end of what was queued
// replaces everything queued from there on (that part was dropped before it was played), so
// the runs laid out by position are what is heard. Called on the engine thread with the
// utterance's lock held: it must only copy. Null ends it.
using AloudSamplesTap =
    std::function<void(std::uint64_t frame, const std::int16_t* samples, std::size_t frames)>;
void setAloudSamplesTap(AloudSamplesTap tap);

// ---- Engine workers ----------------------------------------------------------------------------
// Asked with the engine input of every attempt to synthesise a piece in an engine worker:
// answering true kills that worker as soon as its first chunk has arrived, as if the engine had
// crashed there. Null ends it.
using EngineWorkerFault = std::function<bool(std::string_view input)>;
void setEngineWorkerFault(EngineWorkerFault fault);
// The same, but the child that serves the piece in the worker dies instead, halfway through
// writing a chunk; the worker lives on. Null ends it.
void setEngineWorkerChildFault(EngineWorkerFault fault);
// The same, but the worker stops answering instead of dying: nothing more of its answer comes
// until releaseEngineWorkerStalls(), or until the worker's deadline passes, when it is ended and
// replaced as one that hangs. Null ends it.
void setEngineWorkerStall(EngineWorkerFault stall);
// The stalls held go on as if the worker had answered all along, and those asked for later do
// not hold, until setEngineWorkerStall is called again.
void releaseEngineWorkerStalls();
// The same, but the worker's next frame after its first chunk is replaced by a malformed one of
// the kind answered (kNone: none), as a faulty worker would send it. Null ends it.
enum class EngineWorkerFrame { kNone, kOversized, kUnknownType, kTruncatedChunk, kTruncatedDone };
using EngineWorkerFrameFault = std::function<EngineWorkerFrame(std::string_view input)>;
void setEngineWorkerFrameFault(EngineWorkerFrameFault fault);
// How long a worker may give no sign of life before it is ended and replaced (20 s); zero
// restores the usual deadline.
void setEngineWorkerDeadline(std::chrono::milliseconds deadline);

// ---- Threads -----------------------------------------------------------------------------------
// Asked before each thread the platform starts, with what it is for ("the speech engine thread",
// "a thread that synthesises ahead", "a speech turn thread", ...): answering true makes that
// start fail as the system's does when the user is out of processes. Null ends it.
using ThreadStartFault = std::function<bool(std::string_view what)>;
void setThreadStartFault(ThreadStartFault fault);

}  // namespace zqv::platform::testing
