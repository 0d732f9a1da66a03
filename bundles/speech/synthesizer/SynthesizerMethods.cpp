// The instance methods of NSSpeechSynthesizerZQV: each forwards one host call to one message of
// the object's synthesizer, converting arguments and answers.
#include <cstdint>

#include "cocoa/ExceptionBridge.h"
#include "cocoa/FolderItem.h"
#include "cocoa/StringConversion.h"
#include "synthesizer/SynthesizerClass.h"

namespace speech {
namespace {

using zqv::rt::sel;
using zqv::rt::send;

// Runs `body(synthesizer, result)` inside the guard when the object has a synthesizer; answers
// `neutral` at once, with nothing converted or sent, when it has none.
template <class R, class Body>
R WithSynthesizer(HostObject object, R neutral, Body&& body) {
  // This stays nil until one of the constructor methods has succeeded, for instance when speech is
  // unavailable or initWithVoice: answered nil.
  id synthesizer = DataOf(object)->synthesizer;
  if (synthesizer == nil) return neutral;
  // The bodies depend on `neutral` here as well: one that returns before assigning `result` leaves
  // the neutral answer standing.
  return ExceptionGuard(neutral, [&](R& result) { body(synthesizer, result); });
}

// The form for handlers without an answer. The two overloads are told apart by argument count, and
// this one's body takes only the synthesizer.
template <class Body>
void WithSynthesizer(HostObject object, Body&& body) {
  id synthesizer = DataOf(object)->synthesizer;
  if (synthesizer == nil) return;
  ExceptionGuard([&] { body(synthesizer); });
}

// A message that a platform may lack is sent only after the synthesizer answers exactly YES.
bool Responds(id synthesizer, const char* selector) {
  // The question reaches the RespondsToSelector override of MyNSSpeechSynthesizer, which passes on
  // to its superclass whatever is not a delegate callback. The answers here therefore do not
  // depend on which events the host object handles.
  return send<BOOL>(synthesizer, sel("respondsToSelector:"), sel(selector)) == YES;
}

// Widens the platform's answer to the host's 32-bit boolean word, so YES becomes 1 and NO becomes
// 0.
std::int32_t FromBool(BOOL value) { return static_cast<std::int32_t>(value); }

}  // namespace

// The boundary is not range-checked; the host is expected to pass one of the class constants, 0 to
// 2.
void PauseSpeakingAtBoundary(HostObject object, std::int32_t boundary) {
  WithSynthesizer(object, [&](id synthesizer) {
    if (!Responds(synthesizer, "pauseSpeakingAtBoundary:")) return;
    send<void>(synthesizer, sel("pauseSpeakingAtBoundary:"), boundary);
  });
}

// Unlike StopSpeaking, this lets speech run on to the chosen boundary: with NSSpeechWordBoundary
// (1) the current word is still finished.
void StopSpeakingAtBoundary(HostObject object, std::int32_t boundary) {
  WithSynthesizer(object, [&](id synthesizer) {
    if (!Responds(synthesizer, "stopSpeakingAtBoundary:")) return;
    send<void>(synthesizer, sel("stopSpeakingAtBoundary:"), boundary);
  });
}

HostString PhonemesFromText(HostObject object, HostString text) {
  return WithSynthesizer(object, HostString{}, [&](id synthesizer, HostString& result) {
    // The text is converted before the selector is tested, so the conversion takes place even
    // where the platform cannot supply phonemes.
    id string = MakeNSStringFromString(text);
    if (!Responds(synthesizer, "phonemesFromText:")) return;
    result = MakeStringFromNSString(send<id>(synthesizer, sel("phonemesFromText:"), string));
  });
}

// Resumes speech that was paused with PauseSpeakingAtBoundary.
void ContinueSpeaking(HostObject object) {
  WithSynthesizer(object, [&](id synthesizer) {
    if (!Responds(synthesizer, "continueSpeaking")) return;
    send<void>(synthesizer, sel("continueSpeaking"));
  });
}

// An answer of 0.0 can mean a silent synthesizer, no synthesizer at all, or a platform without the
// message; the host cannot tell these apart.
double GetVolume(HostObject object) {
  return WithSynthesizer(object, 0.0, [&](id synthesizer, double& result) {
    if (!Responds(synthesizer, "volume")) return;
    result = static_cast<double>(send<float>(synthesizer, sel("volume")));
  });
}

void SetVolume(HostObject object, double value) {
  WithSynthesizer(object, [&](id synthesizer) {
    if (!Responds(synthesizer, "setVolume:")) return;
    // The platform takes a float, so the host's double loses precision: 0.1 is sent as about
    // 0.10000000149. No limit is applied to the value here.
    send<void>(synthesizer, sel("setVolume:"), static_cast<float>(value));
  });
}

double GetRate(HostObject object) {
  return WithSynthesizer(object, 0.0, [&](id synthesizer, double& result) {
    if (!Responds(synthesizer, "rate")) return;
    // The platform counts the rate in words per minute, and the float widens to double without
    // loss.
    result = static_cast<double>(send<float>(synthesizer, sel("rate")));
  });
}

void SetRate(HostObject object, double value) {
  WithSynthesizer(object, [&](id synthesizer) {
    if (!Responds(synthesizer, "setRate:")) return;
    send<void>(synthesizer, sel("setRate:"), static_cast<float>(value));
  });
}

std::int32_t UsesFeedbackWindow(HostObject object) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    // Sent without asking Responds first, as are the messages of the methods below.
    result = FromBool(send<BOOL>(synthesizer, sel("usesFeedbackWindow")));
  });
}

void SetUsesFeedbackWindow(HostObject object, std::int32_t value) {
  WithSynthesizer(object, [&](id synthesizer) {
    // Only the low byte of the host's boolean word counts.
    const auto flag = static_cast<BOOL>(static_cast<std::uint8_t>(value & 0xFF));
    // For example, a host word of 0x101 sends 1, while 0x100 sends 0 although the whole word is
    // not zero.
    send<void>(synthesizer, sel("setUsesFeedbackWindow:"), flag);
  });
}

// The synthesizer stays stored in the object, so speaking can be started again without
// constructing anew.
void StopSpeaking(HostObject object) {
  WithSynthesizer(object, [&](id synthesizer) { send<void>(synthesizer, sel("stopSpeaking")); });
}

std::int32_t IsSpeaking(HostObject object) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    result = FromBool(send<BOOL>(synthesizer, sel("isSpeaking")));
  });
}

HostString GetVoice(HostObject object) {
  return WithSynthesizer(object, HostString{}, [&](id synthesizer, HostString& result) {
    // The platform names a voice by its identifier string, the same kind of text that SetVoice
    // takes.
    result = MakeStringFromNSString(send<id>(synthesizer, sel("voice")));
  });
}

std::int32_t SetVoice(HostObject object, HostString voice) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    id identifier = MakeNSStringFromString(voice);
    // The converted identifier is sent as it is; the fallback to the default voice exists only in
    // ConstructWithVoice. A 0 means that the platform refused the voice or that there was no
    // synthesizer.
    result = FromBool(send<BOOL>(synthesizer, sel("setVoice:"), identifier));
  });
}

// Speech runs on after this returns. The answer tells only whether it was started; its end arrives
// later through the didFinishSpeaking event.
std::int32_t StartSpeakingString(HostObject object, HostString text) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    id string = MakeNSStringFromString(text);
    result = FromBool(send<BOOL>(synthesizer, sel("startSpeakingString:"), string));
  });
}

// The speech is written as sound to the URL instead of being played.
std::int32_t StartSpeakingStringToURL(HostObject object, HostString text, HostString url) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    id string = MakeNSStringFromString(text);
    id target = MakeNSURLfromString(url);
    result = FromBool(send<BOOL>(synthesizer, sel("startSpeakingString:toURL:"), string, target));
  });
}

std::int32_t StartSpeakingStringToFile(HostObject object, HostString text, HostFolderItem file) {
  return WithSynthesizer(object, std::int32_t{0}, [&](id synthesizer, std::int32_t& result) {
    id string = MakeNSStringFromString(text);
    // Only the making of the URL differs from StartSpeakingStringToURL; both send the same
    // platform message, and the host picks between them by the type of the second parameter.
    id target = MakeNSURLfromFolderItem(file);
    result = FromBool(send<BOOL>(synthesizer, sel("startSpeakingString:toURL:"), string, target));
  });
}

}  // namespace speech
