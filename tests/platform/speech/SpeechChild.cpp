// A helper process for the cross-process test: speaks aloud on the null sink, writes one byte
// to standard output once it speaks, and goes on until it is killed.
#include <unistd.h>

#include <cstdlib>

#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

int main() {
  ::setenv("ZQV_AUDIO_SINK", "null", 1);
  using zqv::rt::sel;
  using zqv::rt::send;
  id pool = zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"));
  id synth = send<id>(send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("alloc")),
                      sel("initWithVoice:"), id(nil));
  std::string text;
  for (int i = 0; i < 100; ++i) text += "This goes on for a long time. ";
  if (send<BOOL>(synth, sel("startSpeakingString:"), zqv::rt::stringWithUTF8(text)) != YES) {
    return 1;
  }
  if (::write(1, "s", 1) != 1) return 1;
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 600);
  zqv::rt::release(synth);
  zqv::rt::release(pool);
  return 0;
}
