/*
 * Drives a speech synthesizer through runtime messages and records what it reports, so that tests
 * can check both callbacks and audio. The delegate class is built at run time; its callbacks turn
 * their arguments into an Event, which note() stamps and appends to the Recorder that the delegate
 * points at. Synth ties recorder, delegate and synthesizer together and takes them down in the
 * order that keeps late callbacks harmless. Beside this stand a tap on the samples played aloud,
 * reference renders by the espeak-ng command, and temporary folders that go when the process ends.
 */
#include "SpeechTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tests/support/SoundFiles.h"
#include "zqv/speech_events.h"
#include "zqv/testing/platform_testing.h"

namespace speechtest {
namespace {

// Stays -1 until delegateClass() has registered the class, so recorderOf() may be used only on
// instances of that class.
std::ptrdiff_t gRecorderOffset = -1;

Recorder* recorderOf(id self) { return zqv::rt::ivar<Recorder*>(self, gRecorderOffset); }

// Takes the event by value to complete it. Outside a delivered speech event, audio and sentence
// keep their -1.
void note(id self, Event event) {
  event.time =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (const auto delivered = zqv::speech::deliveredSpeechEvent()) {
    event.audio = delivered->audioSeconds;
    event.sentence = delivered->sentence;
  }
  Recorder* r = recorderOf(self);
  if (r->afterRelease) ++r->eventsAfterRelease;
  r->events.push_back(std::move(event));
  if (r->onEvent) {
    // Copied because a callback nested in the handler may append to events, and a reallocation
    // would leave a reference dangling.
    const Event recorded = r->events.back();  // the handler may record more
    r->onEvent(recorded.sender, recorded);
  }
}

void didFinish(id self, SEL, id sender, BOOL finished) {
  Event e(Event::kFinish);
  e.finished = finished == YES;
  e.sender = sender;
  note(self, e);
}

// The range counts UTF-16 units, hence the conversion before cutting: in "Fast done" the range {5,
// 4} gives "done". A location past the end makes substr throw; a length past it is clipped.
void willSpeakWord(id self, SEL, id sender, NSRange range, id text) {
  Event e(Event::kWord);
  e.location = range.location;
  e.length = range.length;
  e.text = zqv::rt::toUTF16(text).substr(range.location, range.length);
  e.sender = sender;
  note(self, e);
}

void willSpeakPhoneme(id self, SEL, id sender, short opcode) {
  Event e(Event::kPhoneme);
  e.opcode = opcode;
  e.sender = sender;
  note(self, e);
}

// The index goes into location, which words use for the start of their range.
void didError(id self, SEL, id sender, unsigned int index, id, id message) {
  Event e(Event::kError);
  e.location = index;
  e.text = zqv::rt::toUTF16(message);
  e.sender = sender;
  note(self, e);
}

void didSync(id self, SEL, id sender, id message) {
  Event e(Event::kSync);
  e.text = zqv::rt::toUTF16(message);
  e.sender = sender;
  note(self, e);
}

// Replaces NSObject's answer so that a test can hide a callback which the class does implement.
// Names not refused are looked up in the class as usual.
BOOL respondsToSelector(id self, SEL, SEL selector) {
  Recorder* r = recorderOf(self);
  for (const std::string& s : r->refused) {
    if (s == zqv::rt::selName(selector)) return NO;
  }
  return zqv::rt::instancesRespond(zqv::rt::getClass(self), selector) ? YES : NO;
}

// The cast drops the function's type, so the compiler cannot check it against the encoding in
// types: "v@:@c" is a void method taking an object and a signed char after self and the selector.
template <class F>
void add(Class cls, const char* name, F* fn, const char* types) {
  zqv::rt::addMethod(cls, sel(name), reinterpret_cast<IMP>(fn), types);
}

}  // namespace

Class delegateClass() {
  // A static initializer runs once, even with several threads, so the class name is registered
  // only once.
  static Class cls = [] {
    Class c = zqv::rt::allocateClassPair(zqv::rt::lookUpClass("NSObject"), "SpeechTestDelegate");
    // Instance variables have to be added between allocating and registering the class, since
    // registering fixes the instance layout.
    zqv::rt::addIvar(c, "recorder", sizeof(Recorder*), alignof(Recorder*), "^v");
    add(c, zqv::platform::kDidFinishSpeakingSelector, &didFinish, "v@:@c");
    add(c, zqv::platform::kWillSpeakWordSelector, &willSpeakWord, "v@:@{_NSRange=II}@");
    add(c, zqv::platform::kWillSpeakPhonemeSelector, &willSpeakPhoneme, "v@:@s");
    add(c, zqv::platform::kDidEncounterErrorSelector, &didError, "v@:@I@@");
    add(c, zqv::platform::kDidEncounterSyncMessageSelector, &didSync, "v@:@@");
    add(c, "respondsToSelector:", &respondsToSelector, "c@::");
    zqv::rt::registerClassPair(c);
    gRecorderOffset = zqv::rt::ivarOffset(c, "recorder");
    return c;
  }();
  return cls;
}

// The caller owns the delegate. It holds a bare pointer, so the recorder must outlive it.
id newDelegate(Recorder* recorder) {
  id d = zqv::rt::newObject(delegateClass());
  zqv::rt::ivar<Recorder*>(d, gRecorderOffset) = recorder;
  return d;
}

Synth::Synth(const char* voice) {
  delegate_ = newDelegate(&recorder_);
  id voiceString = voice != nullptr ? zqv::rt::makeString(voice) : nil;
  id object = send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("alloc"));
  synth_ = send<id>(object, sel("initWithVoice:"), voiceString);
  zqv::rt::release(voiceString);
  // An unknown voice makes initWithVoice: answer nil; tests read that from object().
  if (synth_ != nil) send<void>(synth_, sel("setDelegate:"), delegate_);
}

Synth::~Synth() {
  releaseNow();
  // Whatever is still posted for the synthesizer is run (and must be dropped) before the
  // delegate goes.
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.01);
  // The recorder is a member and so is destroyed after this body, later than the delegate that
  // points at it.
  zqv::rt::release(delegate_);
}

// The flag is set before the release, so events sent during the release count as well. A second
// call does nothing, which lets the destructor call it again.
void Synth::releaseNow() {
  if (synth_ == nil) return;
  recorder_.afterRelease = true;
  zqv::rt::release(synth_);
  synth_ = nil;
}

bool Synth::speak(const std::u16string& text) {
  id s = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                      CFIndex(text.size()));
  bool ok = send<BOOL>(synth_, sel("startSpeakingString:"), s) == YES;
  zqv::rt::release(s);
  return ok;
}

bool Synth::speak(const std::string& text) { return speak(utf16(text)); }

// True means only that rendering started; wait for the finish before reading the file. The pool
// takes the autoreleased URL, while the two strings are owned and released by hand.
bool Synth::render(const std::string& text, const std::string& path) {
  PoolScope pool;
  id s = zqv::rt::makeString(text);
  id p = zqv::rt::makeString(path);
  id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("fileURLWithPath:"), p);
  bool ok = send<BOOL>(synth_, sel("startSpeakingString:toURL:"), s, url) == YES;
  zqv::rt::release(s);
  zqv::rt::release(p);
  return ok;
}

// Any finish already recorded counts, so clear the recorder's events before waiting for a second
// utterance on the same Synth.
bool Synth::waitForFinish(double seconds) {
  return zqv::platform::runCurrentEventLoopUntil([this] { return recorder_.done(); }, seconds);
}

StopInHandler::StopInHandler(Recorder& recorder, Event::Kind kind, int nth,
                             std::function<void(id sender)> alsoThen) {
  // The handler shares the counter through a shared_ptr and may outlive this object, but it refers
  // to the recorder directly. It replaces any handler set before.
  recorder.onEvent = [&recorder, kind, nth, seen = 0, atStop = atStop_,
                      alsoThen = std::move(alsoThen)](id sender, const Event& e) mutable {
    // Only events of the wanted kind advance seen: with nth 1 the first is passed over, the second
    // stops, and later ones never match again.
    if (e.kind != kind || seen++ != nth) return;
    *atStop = recorder.events.size();
    // The count is taken before this message, so a finish delivered while stopping is already an
    // event after the stop.
    send<void>(sender, sel("stopSpeaking"));
    if (alsoThen) alsoThen(sender);
  };
}

// With the stop at event 4 there must be exactly 5 events, the last a finish with NO. A finish
// that has not come yet reads "0 events after the stop".
std::string StopInHandler::afterStop(const Recorder& recorder) const {
  if (*atStop_ == 0) return "no stop";
  const std::vector<Event>& events = recorder.events;
  if (events.size() != *atStop_ + 1) {
    return std::to_string(events.size() - *atStop_) + " events after the stop";
  }
  if (events.back().kind != Event::kFinish) return "no finish after the stop";
  return events.back().finished ? "finished YES" : "";
}

PoolScope::PoolScope() : pool_(zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"))) {}
PoolScope::~PoolScope() { zqv::rt::release(pool_); }

AudioInfo readAudio(const std::string& path) {
  const zqv::test::SoundFile file = zqv::test::readSoundFile(path);
  AudioInfo info;
  info.ok = file.opened;
  info.sampleRate = file.sampleRate;
  info.format = file.format;
  info.frames = file.frames;
  info.seconds = file.seconds();
  info.rms = file.rms();
  info.peak = file.peak();
  return info;
}

std::vector<std::int16_t> readSamples(const std::string& path) {
  return zqv::test::readSoundFileSamples(path);
}

// Held jointly with the tap, so the buffer lives as long as either of them; the mutex lets
// samples() copy while the tap appends.
struct HeardAudio::Shared {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

HeardAudio::HeardAudio() : shared_(std::make_shared<Shared>()) {
  zqv::platform::testing::setAloudSamplesTap(
      [shared = shared_](std::uint64_t frame, const std::int16_t* samples, std::size_t frames) {
        std::lock_guard lock(shared->mutex);
        // Cuts or zero-fills to the chunk's stream position. With 1000 samples held, 300 arriving
        // at frame 800 replace the last 200 and leave 1100; arriving at 1200, they follow 200
        // zeros.
        shared->samples.resize(std::size_t(frame));
        shared->samples.insert(shared->samples.end(), samples, samples + frames);
      });
}

// Clears the tap without asking whose it is, so a second HeardAudio alive at the time would go
// deaf.
HeardAudio::~HeardAudio() { zqv::platform::testing::setAloudSamplesTap(nullptr); }

std::vector<std::int16_t> HeardAudio::samples() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->samples;
}

namespace {

// The WAV file that the espeak-ng command line renders `text` into; empty when it failed.
std::filesystem::path espeakCommandFile(const std::string& text, const std::string& voice,
                                        int rate) {
  std::filesystem::path dir = tempFolder("espeak-command");
  std::filesystem::path wav = dir / "reference.wav";
  std::filesystem::path input = dir / "input.txt";
  {
    // The text travels in a file so that quotes in it never reach the shell. Closing the file
    // flushes it before the command reads it.
    FILE* f = std::fopen(input.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string command = "espeak-ng -v '" + voice + "' -s " + std::to_string(rate) + " -w '" +
                        wav.string() + "' -f '" + input.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return wav;
}

}  // namespace

std::vector<std::int16_t> espeakCommandSamples(const std::string& text, const std::string& voice,
                                               int rate) {
  const std::filesystem::path wav = espeakCommandFile(text, voice, rate);
  return wav.empty() ? std::vector<std::int16_t>() : readSamples(wav);
}

double espeakCommandSeconds(const std::string& text, const std::string& voice, int rate) {
  const std::filesystem::path wav = espeakCommandFile(text, voice, rate);
  // -1 cannot be mistaken for a real length, so a comparison with a failed reference fails.
  return wav.empty() ? -1 : readAudio(wav).seconds;
}

std::u16string utf16(const std::string& utf8) {
  id s = zqv::rt::makeString(utf8);
  std::u16string out = zqv::rt::toUTF16(s);
  zqv::rt::release(s);
  return out;
}

std::string utf8(const std::u16string& text) {
  id s = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                      CFIndex(text.size()));
  std::string out = zqv::rt::toUTF8(s);
  zqv::rt::release(s);
  return out;
}

namespace {

// The folder of this process's temporary folders: made afresh (a folder left by an earlier
// process with the same id is never reused) and removed when the process ends.
class TempBase {
 public:
  TempBase() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zqv-speech-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      path_ = std::filesystem::temp_directory_path() /
              ("zqv-speech-test-" + std::to_string(::getpid()));
    }
  }
  ~TempBase() {
    std::error_code ignored;
    // A forked child inherits a copy of this object; without the owner check its exit would delete
    // the parent's folders. The error code keeps remove_all from throwing out of a destructor.
    if (!path_.empty() && owner_ == ::getpid()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

}  // namespace

// One counter serves all names, so the first call with "runtime" gives runtime-0 and the next
// call, whatever its name, ends in -1.
std::filesystem::path tempFolder(const std::string& name) {
  static std::mutex mutex;
  static int counter = 0;
  static TempBase base;
  std::lock_guard lock(mutex);
  std::filesystem::path dir = base.path() / (name + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace speechtest

namespace {
// The tests play on the real-time null sink unless the environment names another.
[[maybe_unused]] const bool kNullSink = (::setenv("ZQV_AUDIO_SINK", "null", 0), true);
}  // namespace
