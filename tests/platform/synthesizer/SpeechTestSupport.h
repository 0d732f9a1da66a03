// Shared pieces of the synthesizer tests: a delegate class defined with the runtime that records
// every callback, a synthesizer wrapper that sends the class's messages, and audio file reading.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zqv/appkit.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace speechtest {

using zqv::rt::sel;
using zqv::rt::send;

struct Event {
  enum Kind { kWord, kPhoneme, kSync, kError, kFinish };
  explicit Event(Kind k) : kind(k) {}
  Kind kind;
  std::uint32_t location = 0;  // word: range; error: index
  std::uint32_t length = 0;
  std::u16string text;    // word: the substring; sync and error: the message
  short opcode = 0;       // phoneme
  bool finished = false;  // finish
  id sender = nil;
  double time = 0;  // seconds on the steady clock when the callback came
  // What deliveredSpeechEvent() said inside the callback: where the event is in the audio
  // (negative when it said nothing) and the word's sentence.
  double audio = -1;
  int sentence = -1;
};

struct Recorder {
  std::vector<Event> events;
  bool afterRelease = false;  // set by a test once it has released the synthesizer
  int eventsAfterRelease = 0;
  // Selectors that respondsToSelector: answers NO for.
  std::vector<std::string> refused;
  // Called inside each callback, after the event is recorded, with the sending synthesizer.
  std::function<void(id sender, const Event&)> onEvent;

  int finishes() const {
    int n = 0;
    for (const Event& e : events) n += e.kind == Event::kFinish;
    return n;
  }
  bool done() const { return finishes() > 0; }
  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::u16string> words() const {
    std::vector<std::u16string> out;
    for (const Event& e : of(Event::kWord)) out.push_back(e.text);
    return out;
  }
};

// The delegate class "SpeechTestDelegate": an NSObject with one instance variable pointing at a
// Recorder.
Class delegateClass();
id newDelegate(Recorder* recorder);

// A synthesizer made with alloc and initWithVoice:, its own recorder as delegate.
class Synth {
 public:
  explicit Synth(const char* voice = nullptr);
  ~Synth();
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  id object() const { return synth_; }
  Recorder& recorder() { return recorder_; }
  bool speak(const std::u16string& text);
  bool speak(const std::string& utf8);
  bool render(const std::string& utf8, const std::string& path);
  // Runs this thread's loop until the finish event (or `seconds`). True when it came.
  bool waitForFinish(double seconds = 60);
  bool isSpeaking() { return send<BOOL>(synth_, sel("isSpeaking")) == YES; }
  // Releases the synthesizer now; later events count as events after release.
  void releaseNow();

 private:
  Recorder recorder_;
  id delegate_ = nil;
  id synth_ = nil;
};

// Sends stopSpeaking to the sender inside the handler of the `nth` event (from 0) of `kind`
// that `recorder` records, then runs `alsoThen` there; atStop() is the number of events
// recorded by then (0 until it happened).
class StopInHandler {
 public:
  StopInHandler(Recorder& recorder, Event::Kind kind, int nth,
                std::function<void(id sender)> alsoThen = nullptr);
  std::size_t atStop() const { return *atStop_; }
  // What is wrong with the events `recorder` has after the stop: "" when the stop came and
  // nothing followed it but one finish with NO.
  std::string afterStop(const Recorder& recorder) const;

 private:
  std::shared_ptr<std::size_t> atStop_ = std::make_shared<std::size_t>(0);
};

// An autorelease pool for the life of a scope.
class PoolScope {
 public:
  PoolScope();
  ~PoolScope();

 private:
  id pool_;
};

struct AudioInfo {
  bool ok = false;
  int sampleRate = 0;
  std::int64_t frames = 0;
  double seconds = 0;
  double rms = 0;  // of the samples, -1 to 1
  double peak = 0;
  int format = 0;
};
AudioInfo readAudio(const std::string& path);
// The samples of a mono audio file, 16-bit; empty when it cannot be read.
std::vector<std::int16_t> readSamples(const std::string& path);

// What the synthesizers speaking aloud had heard while it lived: the samples the speech core
// queued, laid out by stream position, with what was dropped before it was played replaced by
// what came in its place. For one synthesizer at a time.
class HeardAudio {
 public:
  HeardAudio();
  ~HeardAudio();
  HeardAudio(const HeardAudio&) = delete;
  HeardAudio& operator=(const HeardAudio&) = delete;
  std::vector<std::int16_t> samples() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Renders `text` with the espeak-ng command line (-w) into a WAV file and answers its samples
// (empty when the command failed), or its length.
std::vector<std::int16_t> espeakCommandSamples(const std::string& text, const std::string& voice,
                                               int rate = 175);
double espeakCommandSeconds(const std::string& text, const std::string& voice, int rate = 175);

std::u16string utf16(const std::string& utf8);
std::string utf8(const std::u16string& text);

// A fresh folder under the test's temporary folder.
std::filesystem::path tempFolder(const std::string& name);

}  // namespace speechtest
