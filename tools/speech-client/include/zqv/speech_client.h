// The speech client: what a C++ host program that uses the speech bundle (ZQVSpeech.so) needs
// beyond the host runtime, which knows no bundle's classes. It holds the names of the bundle's
// two classes, makes a synthesizer and says why when its voice is refused, and checks at exit
// for speech still under way. It needs only the host runtime (zqv/host/Runtime.h) and
// zqv/status.h; everything here is in this header.
//
// Like the host runtime it runs on the host's thread. Errors of the runtime come as its
// exceptions (HostError, HostException); a voice that is refused is a Status.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zqv/host/Runtime.h"
#include "zqv/status.h"
#include "zqv/thread_safety.h"

namespace zqv::speech_client {

// The speech bundle's classes.
inline constexpr const char* kSynthesizerClass = "NSSpeechSynthesizerZQV";
inline constexpr const char* kVoiceClass = "NSVoiceZQV";

// Makes an NSSpeechSynthesizerZQV with `voice` (empty: the default voice), as
// newObject("NSSpeechSynthesizerZQV", {voice}) does. A voice the platform does not accept
// leaves the object without a synthesizer, as the class's rules say: it stays a valid object
// whose methods answer their neutral results (false, 0, the empty string) and speak nothing,
// and calling the constructor again, call(object, "NSSpeechSynthesizerZQV", {otherVoice}),
// gives it a synthesizer. This function says why: it prints one line on standard error and,
// when `problem` is given, puts the reason there: kNotFound for a voice that no voice is named,
// kUnavailable when the platform did not accept a listed voice or has no default voice, ok when
// the object has its synthesizer.
inline host::Object newSynthesizer(std::string_view voice = {}, Status* problem = nullptr);

// ---- Debug checks ---------------------------------------------------------------------------
// With debug checks on, a program that ends (returns from main or calls exit) while a
// synthesizer it made still speaks or has speech queued gets a warning on standard error: the
// speech is cut off at exit, so a program that wants it heard or written runs the event loop
// until didFinishSpeaking. They are on in programs compiled without NDEBUG (the Debug build
// type), and when the environment sets ZQV_HOST_DEBUG=1. They watch the synthesizers that
// Runtime::call started speaking, in every program that includes this header.
inline void setDebugChecks(bool on);
inline bool debugChecks();

// ---- Inside -----------------------------------------------------------------------------------

namespace detail {

// Remembers the synthesizers that a call of startSpeakingString started, and forgets each when
// it is destroyed; at exit, warns of those that still speak.
class SpeakersAtExit final : public host::CallObserver {
 public:
  static SpeakersAtExit& instance() {
    static SpeakersAtExit* speakers = new SpeakersAtExit();  // lives to the end of the process
    return *speakers;
  }

  std::atomic<bool> on{false};

  void called(HostObject object, std::string_view method, const host::Value& result) override {
    if (result.kind() != host::Value::Kind::Boolean || !result.boolean()) return;
    if (!startsSpeaking(method) || !debugChecks()) return;
    bool install = false;
    {
      MutexLock lock(mutex_);
      speakers_.insert(object);
      install = !exitCheckInstalled_;
      exitCheckInstalled_ = true;
    }
    // Installed once the platform has started speaking, so that it runs before anything the
    // platform made for speaking is torn down.
    if (install) std::atexit([] { instance().checkAtExit(); });
  }

  void destroyed(HostObject object) override {
    MutexLock lock(mutex_);
    speakers_.erase(object);
  }

 private:
  SpeakersAtExit() { host::addCallObserver(*this); }

  // Whether `method` names startSpeakingString: names ignore the case of ASCII letters.
  static bool startsSpeaking(std::string_view method) {
    constexpr std::string_view kName = "startspeakingstring";
    if (method.size() != kName.size()) return false;
    for (std::size_t i = 0; i < method.size(); ++i) {
      const char c = method[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) return false;
    }
    return true;
  }

  // A warning for each synthesizer the program made that still speaks.
  void checkAtExit() {
    std::vector<HostObject> speakers;
    {
      MutexLock lock(mutex_);
      speakers.assign(speakers_.begin(), speakers_.end());
    }
    for (HostObject speaker : speakers) {
      try {
        host::Object object = host::Object::retain(speaker);
        if (!host::Runtime::instance().call(object, "isSpeaking").boolean()) continue;
        std::fprintf(stderr,
                     "zqv-host: warning: the program ends while %s@%p still speaks or has "
                     "speech queued, and the rest is cut off; run the event loop "
                     "(Runtime::runEventLoopUntil) until didFinishSpeaking to hear or write it "
                     "all\n",
                     kSynthesizerClass, static_cast<void*>(speaker));
      } catch (...) {
        // The process is ending: a synthesizer that cannot be asked is not reported.
      }
    }
  }

  Mutex mutex_;
  std::unordered_set<HostObject> speakers_ ZQV_GUARDED_BY(mutex_);
  bool exitCheckInstalled_ ZQV_GUARDED_BY(mutex_) = false;
};

// Every program that includes this header watches its synthesizers from its start.
inline SpeakersAtExit& kSpeakersAtExit = SpeakersAtExit::instance();

#ifndef NDEBUG
inline const bool kDebugChecksInThisProgram = (setDebugChecks(true), true);
#endif

}  // namespace detail

void setDebugChecks(bool on) { detail::SpeakersAtExit::instance().on.store(on); }

bool debugChecks() {
  static const bool fromEnvironment = [] {
    const char* value = std::getenv("ZQV_HOST_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return fromEnvironment || detail::SpeakersAtExit::instance().on.load();
}

host::Object newSynthesizer(std::string_view voice, Status* problem) {
  host::Runtime& runtime = host::Runtime::instance();
  host::Object synthesizer = voice.empty()
                                 ? runtime.newObject(kSynthesizerClass)
                                 : runtime.newObject(kSynthesizerClass, {host::Value(voice)});
  Status why;
  // An object without a synthesizer answers the null string for its voice.
  if (runtime.call(synthesizer, "voice").text().empty()) {
    if (voice.empty()) {
      why = Status(StatusCode::kUnavailable,
                   "speech is not available: the platform has no default voice");
    } else {
      const std::int32_t count =
          runtime.callShared(kSynthesizerClass, "availableVoicesCount").integer();
      bool known = false;
      for (std::int32_t i = 0; i < count && !known; ++i) {
        known = runtime.callShared(kSynthesizerClass, "availableVoice", {host::Value(i)}).text() ==
                voice;
      }
      why = Status(
          known ? StatusCode::kUnavailable : StatusCode::kNotFound,
          std::string(known ? "the platform did not accept the voice \"" : "no voice is named \"") +
              std::string(voice) + "\"; the " + kSynthesizerClass +
              " has no synthesizer and speaks nothing until its constructor is called "
              "with a voice that availableVoice(index) lists (" +
              std::to_string(count) + " voices)");
    }
    std::fprintf(stderr, "zqv-host: %s\n", why.message().c_str());
  }
  if (problem != nullptr) *problem = why;
  return synthesizer;
}

}  // namespace zqv::speech_client
