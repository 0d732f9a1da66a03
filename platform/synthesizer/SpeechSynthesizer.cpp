// The platform's speech synthesizer class, NSSpeechSynthesizer, over the speech core.
//
// Each instance keeps its state behind one instance variable of this class, so that subclasses
// defined at run time (with instance variables of their own) inherit it unchanged. The state is
// made by -initWithVoice: and stopped and freed by -dealloc.
//
// Delegate callbacks are posted to the event loop of the thread that started speaking and are
// sent there, each only after the delegate answers YES to respondsToSelector: for it. Every
// posted event holds a liveness token that -dealloc clears first, so no event reaches a
// synthesizer (or its delegate) once its deallocation has begun. A stop at once (and any stop
// of a render) drops the events not yet delivered: nothing but the finish (and an error about
// the file) follows it, and a render's file ends where the first event not delivered was.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioOutput.h"
#include "engine/core/SpeakingLock.h"
#include "engine/core/SpeechCore.h"
#include "foundation/Foundation.h"
#include "internal/ClassSetup.h"
#include "internal/Console.h"
#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/appkit.h"
#include "zqv/captions.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"
#include "zqv/speech_events.h"

extern "C" {
id NSVoiceName = nil;
id NSVoiceIdentifier = nil;
id NSVoiceAge = nil;
id NSVoiceGender = nil;
id NSVoiceDemoText = nil;
id NSVoiceLanguage = nil;
id NSVoiceLocaleIdentifier = nil;
id NSVoiceGenderNeuter = nil;
id NSVoiceGenderMale = nil;
id NSVoiceGenderFemale = nil;
}

namespace {

using namespace zqv;
using engine::SpeechEvent;

id gLocaleIdentifierKey = nil;  // kept while a test makes NSVoiceLocaleIdentifier nil
Class gSynthesizerClass = nil;
std::ptrdiff_t gStateOffset = -1;

struct Liveness {
  std::atomic<bool> alive{true};
};

// The text being spoken, held for the events that report it.
struct HeldString {
  explicit HeldString(id s) : string(rt::retain(s)) {}
  ~HeldString() { rt::release(string); }
  HeldString(const HeldString&) = delete;
  HeldString& operator=(const HeldString&) = delete;
  id string;
};

void logLine(const std::string& text) {
  platform::consoleWriteLine(platform::ConsoleKind::kLog, text);
}

// Gathers a render's words with their place in the audio, and writes the captions once the
// file is in place (before the finish is delivered, so that they are there when it arrives).
struct CaptionCollector {
  std::string path;
  audio::CaptionFormat format;
  std::u16string text;
  int sampleRate;
  std::vector<audio::CaptionWord> words;

  void take(const SpeechEvent& ev) {
    if (ev.kind == SpeechEvent::Kind::kWord) {
      words.push_back(
          {ev.range.location, ev.range.length, double(ev.frame) / sampleRate, ev.sentence});
    } else if (ev.kind == SpeechEvent::Kind::kFinish && ev.fileKept) {
      // A render stopped before its end: the text ends with the last word it holds.
      const std::u16string spoken =
          ev.spokenToEnd  ? text
          : words.empty() ? std::u16string()
                          : text.substr(0, words.back().location + words.back().length);
      const Status written = audio::writeCaptionsFile(
          path, audio::captionsText(format, spoken, words, double(ev.frame) / sampleRate));
      if (!written.ok()) logLine("Speech could not write its captions: " + written.message());
    }
  }
};

bool isProgress(const SpeechEvent& ev) {
  return ev.kind == SpeechEvent::Kind::kWord || ev.kind == SpeechEvent::Kind::kPhoneme ||
         ev.kind == SpeechEvent::Kind::kSync;
}

// An utterance's events on their way to the loop of the thread that started it. The core's
// threads add them; one drain at a time is posted to the loop, so a burst of events (those of
// one stretch of audio) costs one post and one wake-up however many it holds. The drain
// delivers them in order and gives the loop back after kDrainBudget, so that its timers and a
// stop request are never stuck behind a backlog of events; the rest follows in its next turn.
struct EventQueue {
  int sampleRate = 0;  // of the frames that the events count
  bool render = false;
  Mutex mutex;
  std::deque<SpeechEvent> events ZQV_GUARDED_BY(mutex);
  bool drainPosted ZQV_GUARDED_BY(mutex) = false;
  // Stopped where the events delivered end: no word, phoneme or sync event is delivered.
  bool stopped ZQV_GUARDED_BY(mutex) = false;
  std::unique_ptr<CaptionCollector> captions;  // of a render that writes them

  // Takes an event from the core (with the utterance's lock held); true when a drain is to be
  // posted.
  bool add(const SpeechEvent& ev) {
    MutexLock lock(mutex);
    if (stopped && isProgress(ev)) return false;
    if (captions) captions->take(ev);
    events.push_back(ev);
    if (drainPosted) return false;
    drainPosted = true;
    return true;
  }

  // Stops delivery where it is: drops the events not delivered yet (a finish stays) and
  // answers the frame of the first of them. The captions lose the words dropped.
  std::optional<std::uint64_t> dropUndelivered() {
    MutexLock lock(mutex);
    stopped = true;
    std::optional<std::uint64_t> first;
    std::size_t words = 0;
    std::deque<SpeechEvent> kept;
    for (SpeechEvent& ev : events) {
      if (ev.kind == SpeechEvent::Kind::kFinish) {
        kept.push_back(std::move(ev));
        continue;
      }
      if (!first) first = ev.frame;
      words += ev.kind == SpeechEvent::Kind::kWord;
    }
    events = std::move(kept);
    if (captions) captions->words.resize(captions->words.size() - words);
    return first;
  }
};

struct SynthState {
  std::shared_ptr<Liveness> live = std::make_shared<Liveness>();
  id delegate = nil;  // not retained
  std::string voice;  // a listed identifier, or empty when no voice is listed
  float rate = 175.0f;
  float volume = 1.0f;
  bool usesFeedbackWindow = false;
  Mutex mutex;
  std::shared_ptr<engine::Utterance> utterance ZQV_GUARDED_BY(mutex);
  std::shared_ptr<EventQueue> queue ZQV_GUARDED_BY(mutex);  // the utterance's events
  std::uint64_t generation ZQV_GUARDED_BY(mutex) = 0;
  std::atomic<bool> speaking{false};
};

SynthState* stateOf(id self) {
  if (self == nil || gStateOffset < 0) return nullptr;
  return rt::ivar<SynthState*>(self, gStateOffset);
}

// An utterance of a synthesizer and the queue of its events.
struct Speaking {
  std::shared_ptr<engine::Utterance> utterance;
  std::shared_ptr<EventQueue> queue;
};

// A stop at once, and any stop of a render (which ends its file at once whatever the
// boundary), ends where the events delivered end; aloud, a stop at a boundary goes on to it.
void stopUtterance(const Speaking& speaking, engine::Boundary boundary) {
  if (!speaking.utterance) return;
  if (boundary != engine::Boundary::kImmediate && !speaking.queue->render) {
    speaking.utterance->stop(boundary);
    return;
  }
  speaking.utterance->stopWhereDelivered(
      [&queue = speaking.queue] { return queue->dropUndelivered(); });
}

id newString16(const std::u16string& text) {
  return CFStringCreateWithCharacters(
      kCFAllocatorDefault, reinterpret_cast<const UniChar*>(text.data()), CFIndex(text.size()));
}

bool delegateResponds(id delegate, const char* selector) {
  return rt::send<BOOL>(delegate, rt::sel("respondsToSelector:"), rt::sel(selector)) == YES;
}

// The event whose delegate callback runs on this thread, for deliveredSpeechEvent(); a handler
// that runs the loop again may deliver another inside it, so each delivery puts back the one
// before.
thread_local std::optional<speech::DeliveredEvent> tDelivered;

class DeliveringEvent {
 public:
  DeliveringEvent(const SpeechEvent& ev, int sampleRate) : before_(tDelivered) {
    speech::DeliveredEvent now;
    now.audioSeconds = sampleRate > 0 ? double(ev.frame) / sampleRate : 0;
    now.sentence = ev.kind == SpeechEvent::Kind::kWord ? ev.sentence : -1;
    tDelivered = now;
  }
  ~DeliveringEvent() { tDelivered = before_; }
  DeliveringEvent(const DeliveringEvent&) = delete;
  DeliveringEvent& operator=(const DeliveringEvent&) = delete;

 private:
  std::optional<speech::DeliveredEvent> before_;
};

// Runs on the loop of the thread that started the utterance.
void deliver(const std::shared_ptr<Liveness>& live, id self, std::uint64_t generation,
             const SpeechEvent& ev, const std::shared_ptr<HeldString>& text, int sampleRate) {
  if (!live->alive.load()) return;
  DeliveringEvent delivering(ev, sampleRate);
  SynthState* state = stateOf(self);
  if (ev.kind == SpeechEvent::Kind::kFinish) {
    MutexLock lock(state->mutex);
    if (state->generation == generation) {
      state->speaking = false;
      state->utterance.reset();
      state->queue.reset();
    }
  }
  id delegate = state->delegate;
  if (delegate == nil) return;
  switch (ev.kind) {
    case SpeechEvent::Kind::kFinish:
      if (delegateResponds(delegate, platform::kDidFinishSpeakingSelector)) {
        rt::send<void>(delegate, rt::sel(platform::kDidFinishSpeakingSelector), self,
                       BOOL(ev.spokenToEnd ? YES : NO));
      }
      break;
    case SpeechEvent::Kind::kWord:
      if (delegateResponds(delegate, platform::kWillSpeakWordSelector)) {
        NSRange range{ev.range.location, ev.range.length};
        rt::send<void>(delegate, rt::sel(platform::kWillSpeakWordSelector), self, range,
                       text->string);
      }
      break;
    case SpeechEvent::Kind::kPhoneme:
      if (delegateResponds(delegate, platform::kWillSpeakPhonemeSelector)) {
        rt::send<void>(delegate, rt::sel(platform::kWillSpeakPhonemeSelector), self,
                       short(ev.opcode));
      }
      break;
    case SpeechEvent::Kind::kSync:
      if (delegateResponds(delegate, platform::kDidEncounterSyncMessageSelector)) {
        id message = newString16(ev.message);
        rt::send<void>(delegate, rt::sel(platform::kDidEncounterSyncMessageSelector), self,
                       message);
        rt::release(message);
      }
      break;
    case SpeechEvent::Kind::kError:
      if (delegateResponds(delegate, platform::kDidEncounterErrorSelector)) {
        id message = newString16(ev.message);
        rt::send<void>(delegate, rt::sel(platform::kDidEncounterErrorSelector), self,
                       static_cast<unsigned int>(ev.index), text->string, message);
        rt::release(message);
      }
      break;
  }
}

constexpr auto kDrainBudget = std::chrono::milliseconds(5);

void drainEvents(EventLoopRef loop, const std::shared_ptr<EventQueue>& queue,
                 const std::shared_ptr<Liveness>& live, id self, std::uint64_t generation,
                 const std::shared_ptr<HeldString>& text) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    SpeechEvent ev;
    {
      MutexLock lock(queue->mutex);
      if (queue->events.empty()) {
        queue->drainPosted = false;
        return;
      }
      ev = std::move(queue->events.front());
      queue->events.pop_front();
    }
    deliver(live, self, generation, ev, text, queue->sampleRate);
    if (std::chrono::steady_clock::now() - start >= kDrainBudget) {
      MutexLock lock(queue->mutex);
      if (queue->events.empty()) {
        queue->drainPosted = false;
      } else {
        platform::postToEventLoop(loop, [loop, queue, live, self, generation, text] {
          drainEvents(loop, queue, live, self, generation, text);
        });
      }
      return;
    }
  }
}

std::string defaultVoiceIdentifier(const engine::VoiceCatalogue& catalogue) {
  const char* locale = std::getenv("LC_ALL");
  if (locale == nullptr || *locale == 0) locale = std::getenv("LANG");
  return engine::chooseDefaultVoice(catalogue, std::getenv("ZQV_DEFAULT_VOICE"), locale);
}

// The text for the speech core, which reads it in place: an immutable string is held as it is;
// any other (a mutable string, which could change while it is spoken) is copied into one.
engine::UtteranceText utteranceText(id text) {
  id immutable = rt::getClass(text) == fnd::gNSString
                     ? rt::retain(text)
                     : fnd::newString(fnd::textOf(text), fnd::gNSString);
  std::shared_ptr<const void> owner(immutable, [](const void* string) {
    rt::release(static_cast<id>(const_cast<void*>(string)));
  });
  return engine::UtteranceText(fnd::textOf(immutable), std::move(owner));
}

BOOL startUtterance(id self, SynthState* state, const engine::EngineSnapshot& snapshot, id text,
                    std::unique_ptr<audio::AudioStream> stream,
                    std::unique_ptr<audio::AudioFileWriter> file,
                    const std::string& captions = std::string()) {
  const std::optional<engine::CatalogueVoice> voice = snapshot.catalogue->resolve(state->voice);
  if (!voice) {
    logLine("Speech is not available: the synthesizer has no voice");
    if (file) file->abandon();
    return NO;
  }
  EventLoopRef loop = GetCurrentEventLoop();
  auto held = std::make_shared<HeldString>(text);
  std::shared_ptr<Liveness> live = state->live;

  Speaking previous;
  std::uint64_t generation;
  {
    MutexLock lock(state->mutex);
    previous = {std::move(state->utterance), std::move(state->queue)};
    generation = ++state->generation;
  }
  stopUtterance(previous, engine::Boundary::kImmediate);

  engine::SpeakRequest request;
  request.text = utteranceText(text);
  request.voice = voice->choice;
  request.settings.rateWordsPerMinute = state->rate;
  request.settings.volume = state->volume;
  request.stream = std::move(stream);
  request.file = std::move(file);
  auto queue = std::make_shared<EventQueue>();
  queue->sampleRate = snapshot.sampleRate;
  queue->render = request.file != nullptr;
  if (!captions.empty()) {
    queue->captions =
        std::make_unique<CaptionCollector>(CaptionCollector{captions,
                                                            *audio::captionFormatForPath(captions),
                                                            std::u16string(request.text.view()),
                                                            snapshot.sampleRate,
                                                            {}});
  }
  request.sink = [loop, queue, live, self, generation, held](const SpeechEvent& ev) {
    if (!queue->add(ev)) return;
    platform::postToEventLoop(loop, [loop, queue, live, self, generation, held] {
      drainEvents(loop, queue, live, self, generation, held);
    });
  };
  MutexLock lock(state->mutex);
  state->speaking = true;
  state->utterance = engine::speak(snapshot, std::move(request));
  state->queue = std::move(queue);
  return YES;
}

// ---- Instance messages ------------------------------------------------------------------------

// The identifier of the voice that `voice` names (any name of a voice is taken), or, for nil,
// the default voice's (empty when no voice is listed); nothing when it names no voice.
std::optional<std::string> voiceIdentifierFor(id voice) {
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  if (voice == nil) return defaultVoiceIdentifier(*snapshot.catalogue);
  auto named = snapshot.catalogue->resolve(rt::toUTF8(voice));
  if (!named) return std::nullopt;
  return named->identifier;
}

id initWithVoice(id self, SEL, id voice) {
  self = rt::sendSuper<id>(gSynthesizerClass, self, rt::sel("init"));
  if (self == nil) return nil;
  const std::optional<std::string> identifier = voiceIdentifierFor(voice);
  if (!identifier) {
    rt::release(self);
    return nil;
  }
  auto* state = new SynthState;
  state->voice = *identifier;
  rt::ivar<SynthState*>(self, gStateOffset) = state;
  return self;
}

id init(id self, SEL) { return rt::send<id>(self, rt::sel("initWithVoice:"), id(nil)); }

void dealloc(id self, SEL) {
  SynthState* state = stateOf(self);
  if (state != nullptr) {
    state->live->alive = false;
    Speaking speaking;
    {
      MutexLock lock(state->mutex);
      speaking = {std::move(state->utterance), std::move(state->queue)};
    }
    stopUtterance(speaking, engine::Boundary::kImmediate);
    rt::ivar<SynthState*>(self, gStateOffset) = nullptr;
    delete state;
  }
  rt::sendSuper<void>(gSynthesizerClass, self, rt::sel("dealloc"));
}

void setDelegate(id self, SEL, id delegate) {
  if (SynthState* s = stateOf(self)) s->delegate = delegate;
}
id getDelegate(id self, SEL) {
  SynthState* s = stateOf(self);
  return s != nullptr ? s->delegate : nil;
}

id getVoice(id self, SEL) {
  SynthState* s = stateOf(self);
  if (s == nullptr || s->voice.empty()) return nil;
  return rt::stringWithUTF8(s->voice);
}

// nil is the default voice, as for -initWithVoice:.
BOOL setVoice(id self, SEL, id voice) {
  SynthState* s = stateOf(self);
  if (s == nullptr) return NO;
  const std::optional<std::string> identifier = voiceIdentifierFor(voice);
  if (!identifier || identifier->empty()) return NO;
  s->voice = *identifier;
  return YES;
}

BOOL startSpeakingString(id self, SEL, id text) {
  SynthState* state = stateOf(self);
  if (state == nullptr || text == nil) return NO;
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  if (snapshot.engine == nullptr) {
    logLine("Speech is not available: " + snapshot.error);
    return NO;
  }
  StatusOr<audio::AudioDriver*> driver = audio::defaultAudioDriver();
  if (!driver.ok()) {
    logLine("Speech cannot be played: " + driver.status().message());
    return NO;
  }
  StatusOr<std::unique_ptr<audio::AudioStream>> stream =
      (*driver)->openStream({snapshot.sampleRate, 1});
  if (!stream.ok()) {
    logLine(std::string("Speech cannot be played: the audio output \"") + (*driver)->name() +
            "\" could not be opened: " + stream.status().message());
    return NO;
  }
  return startUtterance(self, state, snapshot, text, std::move(*stream), nullptr);
}

// The path of a file URL of this host, or "" when the URL names no such file (logged). The
// strings that the URL answers are temporaries of this check alone: a pool of its own releases
// them at once, so that no render leaves them in the caller's pool.
std::string filePathOf(id url) {
  id pool = rt::newObject(rt::lookUpClass("NSAutoreleasePool"));
  std::string path;
  std::string problem;
  if (rt::send<BOOL>(url, rt::sel("isFileURL")) != YES) {
    problem = "it is not a file URL";
  } else if (id host = rt::send<id>(url, rt::sel("host"))) {
    std::string name = rt::toUTF8(host);
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!name.empty() && name != "localhost") problem = "it names a file on another host";
  }
  if (problem.empty()) {
    path = rt::toUTF8(rt::send<id>(url, rt::sel("path")));
    const std::string_view leaf = std::string_view(path).substr(path.rfind('/') + 1);
    if (path.empty()) {
      problem = "it names no file";
    } else if (rt::send<BOOL>(url, rt::sel("hasDirectoryPath")) == YES || leaf == "." ||
               leaf == "..") {
      // Whether or not the folder exists: its name, without the slash, is no file to make.
      problem = "it names a folder";
    }
    // A control character (a NUL above all, which would end the name early) names no file
    // that anyone meant.
    for (char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        problem = "its path holds a control character";
        break;
      }
    }
  }
  if (!problem.empty()) {
    logLine("Speech cannot be written to " + rt::describe(url) + ": " + problem);
    path.clear();
  }
  rt::release(pool);
  return path;
}

BOOL startSpeakingStringToURL(id self, SEL, id text, id url) {
  SynthState* state = stateOf(self);
  if (state == nullptr || text == nil || url == nil) return NO;
  const std::string path = filePathOf(url);
  if (path.empty()) return NO;
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  if (snapshot.engine == nullptr) {
    logLine("Speech is not available: " + snapshot.error);
    return NO;
  }
  // The query may carry render settings: format, data format, channels, bit rate, quality.
  id query = rt::send<id>(url, rt::sel("query"));
  StatusOr<audio::RenderSettings> settings =
      query != nil ? audio::parseRenderSettingsQuery(rt::toUTF8(query)) : audio::RenderSettings();
  StatusOr<audio::FileFormat> format =
      settings.ok() ? audio::chooseRenderFormat(path, *settings) : settings.status();
  if (!format.ok()) {
    logLine("Speech cannot be written to " + path + ": " + format.status().message());
    return NO;
  }
  settings->format = *format;
  StatusOr<std::unique_ptr<audio::AudioFileWriter>> file =
      audio::AudioFileWriter::create(path, *settings, snapshot.sampleRate);
  if (!file.ok()) {
    logLine("Speech cannot be written to " + path + ": " + file.status().message());
    return NO;
  }
  return startUtterance(self, state, snapshot, text, nullptr, std::move(*file),
                        settings->subtitles);
}

Speaking currentSpeaking(id self) {
  SynthState* s = stateOf(self);
  if (s == nullptr) return {};
  MutexLock lock(s->mutex);
  return {s->utterance, s->queue};
}

std::shared_ptr<engine::Utterance> currentUtterance(id self) {
  return currentSpeaking(self).utterance;
}

void stopSpeakingAtBoundary(id self, SEL, int boundary) {
  stopUtterance(currentSpeaking(self), engine::boundaryFromInt(boundary));
}
void stopSpeaking(id self, SEL) { stopSpeakingAtBoundary(self, nullptr, 0); }
void pauseSpeakingAtBoundary(id self, SEL, int boundary) {
  if (auto u = currentUtterance(self)) u->pause(engine::boundaryFromInt(boundary));
}
void continueSpeaking(id self, SEL) {
  if (auto u = currentUtterance(self)) u->resume();
}

BOOL isSpeaking(id self, SEL) {
  SynthState* s = stateOf(self);
  return s != nullptr && s->speaking.load() ? YES : NO;
}

BOOL usesFeedbackWindow(id self, SEL) {
  SynthState* s = stateOf(self);
  return s != nullptr && s->usesFeedbackWindow ? YES : NO;
}
void setUsesFeedbackWindow(id self, SEL, BOOL value) {
  if (SynthState* s = stateOf(self)) s->usesFeedbackWindow = value != NO;
}

float getRate(id self, SEL) {
  SynthState* s = stateOf(self);
  return s != nullptr ? s->rate : 0.0f;
}
void setRate(id self, SEL, float rate) {
  SynthState* s = stateOf(self);
  if (s == nullptr) return;
  s->rate = rate;
  if (auto u = currentUtterance(self)) u->setRate(rate);
}
float getVolume(id self, SEL) {
  SynthState* s = stateOf(self);
  return s != nullptr ? s->volume : 0.0f;
}
void setVolume(id self, SEL, float volume) {
  SynthState* s = stateOf(self);
  if (s == nullptr) return;
  s->volume = volume;
  if (auto u = currentUtterance(self)) u->setVolume(volume);
}

// The notation that phonemesFromText: writes: the setting ZQV_PHONEMES, "espeak" (espeak-ng's
// own ASCII notation, also when the setting is not there) or "ipa" (the International Phonetic
// Alphabet). Any other value is logged, once, and espeak-ng's notation written.
engine::PhonemeNotation phonemeNotation() {
  const char* setting = std::getenv("ZQV_PHONEMES");
  const std::string value = setting != nullptr ? setting : "";
  if (value.empty() || value == "espeak") return engine::PhonemeNotation::kEngine;
  if (value == "ipa") return engine::PhonemeNotation::kIpa;
  static std::once_flag once;
  std::call_once(once, [&value] {
    logLine("ZQV_PHONEMES names no phoneme notation (\"" + value +
            "\"): phonemes are written in espeak-ng's (\"espeak\"); the other is \"ipa\"");
  });
  return engine::PhonemeNotation::kEngine;
}

id phonemesFromText(id self, SEL, id text) {
  SynthState* s = stateOf(self);
  if (s == nullptr || text == nil) return nil;
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  const std::optional<engine::CatalogueVoice> voice = snapshot.catalogue->resolve(s->voice);
  if (snapshot.engine == nullptr || !voice) return rt::stringWithUTF8("");
  // The phonemes of what would be spoken, prepared as for speech with the synthesizer's
  // settings: embedded commands are carried out and SSML read, never read as words.
  engine::SpeechSettings settings;
  settings.rateWordsPerMinute = s->rate;
  settings.volume = s->volume;
  return rt::stringWithUTF8(engine::textToPhonemes(snapshot, voice->choice, rt::toUTF16(text),
                                                   settings, phonemeNotation()));
}

// ---- Class messages ---------------------------------------------------------------------------

Mutex gVoiceListMutex;
std::shared_ptr<const engine::VoiceCatalogue> gListedCatalogue ZQV_GUARDED_BY(gVoiceListMutex);
id gVoiceList ZQV_GUARDED_BY(gVoiceListMutex) = nil;

BOOL isAnyApplicationSpeaking(id, SEL) { return engine::anyProcessSpeaking() ? YES : NO; }

// The default voice's identifier is asked for by every new synthesizer: while it stays the
// same, every caller gets the same string, so that making synthesizers makes no strings.
Mutex gDefaultVoiceMutex;
id gDefaultVoice ZQV_GUARDED_BY(gDefaultVoiceMutex) = nil;  // kept for the life of the process
std::string gDefaultVoiceIdentifier ZQV_GUARDED_BY(gDefaultVoiceMutex);  // gDefaultVoice's text

id defaultVoice(id, SEL) {
  std::string identifier = defaultVoiceIdentifier(*engine::engineSnapshot().catalogue);
  if (identifier.empty()) return nil;
  MutexLock lock(gDefaultVoiceMutex);
  if (gDefaultVoice == nil || gDefaultVoiceIdentifier != identifier) {
    rt::release(gDefaultVoice);
    gDefaultVoice = rt::makeString(identifier);
    gDefaultVoiceIdentifier = identifier;
  }
  return rt::autorelease(rt::retain(gDefaultVoice));
}

id availableVoices(id, SEL) {
  std::shared_ptr<const engine::VoiceCatalogue> catalogue = engine::engineSnapshot().catalogue;
  MutexLock lock(gVoiceListMutex);
  if (catalogue != gListedCatalogue || gVoiceList == nil) {
    id list = rt::newObject(rt::lookUpClass("NSMutableArray"));
    for (const engine::CatalogueVoice& v : catalogue->voices) {
      id identifier = rt::makeString(v.identifier);
      rt::send<void>(list, rt::sel("addObject:"), identifier);
      rt::release(identifier);
    }
    rt::release(gVoiceList);
    gVoiceList = list;
    gListedCatalogue = catalogue;
  }
  return rt::autorelease(rt::retain(gVoiceList));
}

void putString(id dictionary, id key, const std::string& value) {
  if (key == nil) return;
  id string = rt::makeString(value);
  rt::send<void>(dictionary, rt::sel("setObject:forKey:"), string, key);
  rt::release(string);
}

id attributesForVoice(id, SEL, id identifier) {
  if (identifier == nil) return nil;
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  // Any name of a voice is taken; the attributes give the voice's identifier.
  const std::optional<engine::CatalogueVoice> v =
      snapshot.catalogue->resolve(rt::toUTF8(identifier));
  if (!v) return nil;
  id dictionary = rt::newObject(rt::lookUpClass("NSMutableDictionary"));
  putString(dictionary, NSVoiceName, v->name);
  putString(dictionary, NSVoiceIdentifier, v->identifier);
  id gender = v->gender == "female" ? NSVoiceGenderFemale
              : v->gender == "male" ? NSVoiceGenderMale
                                    : NSVoiceGenderNeuter;
  rt::send<void>(dictionary, rt::sel("setObject:forKey:"), gender, NSVoiceGender);
  if (!v->demoText.empty()) putString(dictionary, NSVoiceDemoText, v->demoText);
  if (v->age > 0) {
    id age = rt::send<id>(rt::lookUpClass("NSNumber"), rt::sel("numberWithInt:"), v->age);
    rt::send<void>(dictionary, rt::sel("setObject:forKey:"), age, NSVoiceAge);
  }
  putString(dictionary, NSVoiceLanguage, v->language);
  putString(dictionary, NSVoiceLocaleIdentifier, v->locale);
  return rt::autorelease(dictionary);
}

template <class F>
void instanceMethod(Class cls, const char* selector, F* fn, const char* types) {
  rt::addMethod(cls, rt::sel(selector), reinterpret_cast<IMP>(fn), types);
}
template <class F>
void classMethod(Class cls, const char* selector, F* fn, const char* types) {
  rt::addMethod(rt::metaclass(cls), rt::sel(selector), reinterpret_cast<IMP>(fn), types);
}

id constant(const char* text) { return rt::makeString(text); }

void registerSpeechClasses() {
  NSVoiceName = constant("VoiceName");
  NSVoiceIdentifier = constant("VoiceIdentifier");
  NSVoiceAge = constant("VoiceAge");
  NSVoiceGender = constant("VoiceGender");
  NSVoiceDemoText = constant("VoiceDemoText");
  NSVoiceLanguage = constant("VoiceLanguage");
  gLocaleIdentifierKey = constant("VoiceLocaleIdentifier");
  NSVoiceLocaleIdentifier = gLocaleIdentifierKey;
  NSVoiceGenderNeuter = constant("VoiceGenderNeuter");
  NSVoiceGenderMale = constant("VoiceGenderMale");
  NSVoiceGenderFemale = constant("VoiceGenderFemale");

  Class cls = rt::allocateClassPair(rt::lookUpClass("NSObject"), "NSSpeechSynthesizer");
  rt::addIvar(cls, "_speechState", sizeof(SynthState*), alignof(SynthState*), "^v");
  instanceMethod(cls, "init", &init, "@@:");
  instanceMethod(cls, "initWithVoice:", &initWithVoice, "@@:@");
  instanceMethod(cls, "dealloc", &dealloc, "v@:");
  instanceMethod(cls, "setDelegate:", &setDelegate, "v@:@");
  instanceMethod(cls, "delegate", &getDelegate, "@@:");
  instanceMethod(cls, "voice", &getVoice, "@@:");
  instanceMethod(cls, "setVoice:", &setVoice, "c@:@");
  instanceMethod(cls, "startSpeakingString:", &startSpeakingString, "c@:@");
  instanceMethod(cls, "startSpeakingString:toURL:", &startSpeakingStringToURL, "c@:@@");
  instanceMethod(cls, "stopSpeaking", &stopSpeaking, "v@:");
  instanceMethod(cls, "stopSpeakingAtBoundary:", &stopSpeakingAtBoundary, "v@:i");
  instanceMethod(cls, "pauseSpeakingAtBoundary:", &pauseSpeakingAtBoundary, "v@:i");
  instanceMethod(cls, "continueSpeaking", &continueSpeaking, "v@:");
  instanceMethod(cls, "isSpeaking", &isSpeaking, "c@:");
  instanceMethod(cls, "usesFeedbackWindow", &usesFeedbackWindow, "c@:");
  instanceMethod(cls, "setUsesFeedbackWindow:", &setUsesFeedbackWindow, "v@:c");
  instanceMethod(cls, "rate", &getRate, "f@:");
  instanceMethod(cls, "setRate:", &setRate, "v@:f");
  instanceMethod(cls, "volume", &getVolume, "f@:");
  instanceMethod(cls, "setVolume:", &setVolume, "v@:f");
  instanceMethod(cls, "phonemesFromText:", &phonemesFromText, "@@:@");
  classMethod(cls, "isAnyApplicationSpeaking", &isAnyApplicationSpeaking, "c@:");
  classMethod(cls, "defaultVoice", &defaultVoice, "@@:");
  classMethod(cls, "availableVoices", &availableVoices, "@@:");
  classMethod(cls, "attributesForVoice:", &attributesForVoice, "@@:@");
  rt::registerClassPair(cls);
  gSynthesizerClass = cls;
  gStateOffset = rt::ivarOffset(cls, "_speechState");
}

}  // namespace

ZQV_CLASS_SETUP(registerSpeechClasses, 20)

namespace zqv::platform::hooks {

void setVoiceLocaleIdentifierAvailable(bool available) {
  rt::lookUpClass("NSObject");  // makes sure the constants exist
  NSVoiceLocaleIdentifier = available ? gLocaleIdentifierKey : nil;
}

}  // namespace zqv::platform::hooks

namespace zqv::speech {

std::optional<DeliveredEvent> deliveredSpeechEvent() { return tDelivered; }

}  // namespace zqv::speech
