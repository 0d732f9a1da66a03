// Shared by the synthesizer tests: the scripted engine and the null sink, the object's
// synthesizer, and platform methods that a test replaces for a while.
#pragma once

#include <cstdlib>
#include <string>

#include "synthesizer/SynthesizerClass.h"
#include "tests/bundles/support/cocoa/PluginHost.h"

namespace speech_test {

using zqv::host::Object;
using zqv::host::Value;

// The host with both bundles, speaking through the scripted engine into the null sink.
inline zqv::host::Runtime& SpeechHost(bool withExceptionBundle = true) {
  setenv("ZQV_AUDIO_SINK", "null", 1);
  zqv::platform::testing::useSpeechEngine("scripted");
  return plugin_test::Host(withExceptionBundle);
}

inline id SynthesizerOf(const Object& object) {
  return object.data<speech::SynthesizerData>()->synthesizer;
}

inline Class PlatformSynthesizer() { return zqv::rt::lookUpClass("NSSpeechSynthesizer"); }

// Puts `imp` in place of a method of `cls` (a metaclass for a class method) while it lives.
class ReplacedMethod {
 public:
  template <class F>
  ReplacedMethod(Class cls, const char* selector, F imp) : cls_(cls), sel_(zqv::rt::sel(selector)) {
    const char* types = zqv::rt::methodTypes(cls_, sel_);
    types_ = types != nullptr ? types : "";
    previous_ = zqv::rt::replaceMethod(cls_, sel_, reinterpret_cast<IMP>(imp), types_.c_str());
  }
  ~ReplacedMethod() {
    if (previous_ != nullptr) {
      zqv::rt::replaceMethod(cls_, sel_, previous_, types_.c_str());
    } else {
      zqv::rt::removeMethod(cls_, sel_);
    }
  }
  ReplacedMethod(const ReplacedMethod&) = delete;
  ReplacedMethod& operator=(const ReplacedMethod&) = delete;
  IMP previous() const { return previous_; }

 private:
  Class cls_;
  SEL sel_;
  std::string types_;
  IMP previous_ = nullptr;
};

// Takes a method of `cls` away while it lives, so that instances no longer respond to it.
class RemovedMethod {
 public:
  RemovedMethod(Class cls, const char* selector) : cls_(cls), sel_(zqv::rt::sel(selector)) {
    const char* types = zqv::rt::methodTypes(cls_, sel_);
    types_ = types != nullptr ? types : "";
    previous_ = zqv::rt::findMethod(cls_, sel_);
    zqv::rt::removeMethod(cls_, sel_);
  }
  ~RemovedMethod() {
    if (previous_ != nullptr) zqv::rt::replaceMethod(cls_, sel_, previous_, types_.c_str());
  }
  RemovedMethod(const RemovedMethod&) = delete;
  RemovedMethod& operator=(const RemovedMethod&) = delete;

 private:
  Class cls_;
  SEL sel_;
  std::string types_;
  IMP previous_ = nullptr;
};

}  // namespace speech_test
