// What the runtime knows of the speech bundle's classes for the programs that use them: text
// positions in UTF-16 units mapped to UTF-8 bytes, making a synthesizer with a reason when its
// voice is refused, and the debug check at exit for speech still under way.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RuntimeState.h"

namespace zqv::host {

namespace {

constexpr const char* kSynthesizerClass = "NSSpeechSynthesizerZQV";

// The length of the UTF-8 sequence that starts at `text[i]`, or 0 when no valid sequence starts
// there (a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF, a
// sequence cut short).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::atomic<bool> gDebugChecks{false};

// At exit: a warning for each synthesizer the program made that still speaks.
void checkSpeakersAtExit() {
  Runtime::State& state = *detail::gState;
  std::vector<HostObject> speakers;
  {
    zqv::MutexLock lock(state.mutex);
    speakers.assign(state.speakers.begin(), state.speakers.end());
  }
  for (HostObject speaker : speakers) {
    try {
      Object object = Object::retain(speaker);
      if (!Runtime::instance().call(object, "isSpeaking").boolean()) continue;
      std::fprintf(stderr,
                   "zqv-host: warning: the program ends while %s@%p still speaks or has speech "
                   "queued, and the rest is cut off; run the event loop "
                   "(Runtime::runEventLoopUntil) until didFinishSpeaking to hear or write it "
                   "all\n",
                   kSynthesizerClass, static_cast<void*>(speaker));
    } catch (...) {
      // The process is ending: a synthesizer that cannot be asked is not reported.
    }
  }
}

}  // namespace

// ---- Text positions -------------------------------------------------------------------------

ByteRange utf8RangeOfUtf16(std::string_view utf8, std::int64_t position, std::int64_t length) {
  const std::int64_t first = position < 0 ? 0 : position;
  const std::int64_t end = length <= 0 ? first : first + length;
  ByteRange range{utf8.size(), 0};
  bool begun = false;
  std::int64_t unit = 0;  // the UTF-16 unit at which byte i begins
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t bytes = std::max<std::size_t>(sequenceLength(utf8, i), 1);
    const std::int64_t units = bytes == 4 ? 2 : 1;
    // A character belongs to the range when any of its units does.
    if (!begun && unit + units > first) {
      range.offset = i;
      begun = true;
    }
    if (begun && unit >= end) break;
    unit += units;
    i += bytes;
  }
  if (!begun) return ByteRange{utf8.size(), 0};
  range.length = length <= 0 ? 0 : i - range.offset;
  return range;
}

std::string_view utf8SliceOfUtf16(std::string_view utf8, std::int64_t position,
                                  std::int64_t length) {
  const ByteRange range = utf8RangeOfUtf16(utf8, position, length);
  return utf8.substr(range.offset, range.length);
}

// ---- Synthesizers ---------------------------------------------------------------------------

Object newSynthesizer(std::string_view voice, std::string* problem) {
  Runtime& runtime = Runtime::instance();
  Object synthesizer = voice.empty() ? runtime.newObject(kSynthesizerClass)
                                     : runtime.newObject(kSynthesizerClass, {Value(voice)});
  std::string why;
  // An object without a synthesizer answers the null string for its voice.
  if (runtime.call(synthesizer, "voice").text().empty()) {
    if (voice.empty()) {
      why = "speech is not available: the platform has no default voice";
    } else {
      const std::int32_t count =
          runtime.callShared(kSynthesizerClass, "availableVoicesCount").integer();
      bool known = false;
      for (std::int32_t i = 0; i < count && !known; ++i)
        known = runtime.callShared(kSynthesizerClass, "availableVoice", {Value(i)}).text() == voice;
      why =
          std::string(known ? "the platform did not accept the voice \"" : "no voice is named \"") +
          std::string(voice) + "\"; the " + kSynthesizerClass +
          " has no synthesizer and speaks nothing until its constructor is called with a "
          "voice that availableVoice(index) lists (" +
          std::to_string(count) + " voices)";
    }
    std::fprintf(stderr, "zqv-host: %s\n", why.c_str());
  }
  if (problem != nullptr) *problem = why;
  return synthesizer;
}

// ---- Debug checks ---------------------------------------------------------------------------

void setDebugChecks(bool on) { gDebugChecks.store(on); }

bool debugChecks() {
  static const bool fromEnvironment = [] {
    const char* value = std::getenv("ZQV_HOST_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return fromEnvironment || gDebugChecks.load();
}

namespace detail {

void noteCall(HostObject object, std::string_view method, const Value& result) {
  if (result.kind() != Value::Kind::Boolean || !result.boolean()) return;
  if (!sameName(method, "startSpeakingString") || !debugChecks()) return;
  Runtime::State& state = *gState;
  bool install = false;
  {
    zqv::MutexLock lock(state.mutex);
    state.speakers.insert(object);
    install = !state.exitCheckInstalled;
    state.exitCheckInstalled = true;
  }
  // Installed once the platform has started speaking, so that it runs before anything the
  // platform made for speaking is torn down.
  if (install) std::atexit(checkSpeakersAtExit);
}

}  // namespace detail

}  // namespace zqv::host
