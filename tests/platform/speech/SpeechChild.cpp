// A helper process for the tests that need a process of their own: speaks aloud (on the null
// sink, or with "--sink-from-environment" on the sink that ZQV_AUDIO_SINK names), writes one
// byte to standard output once it speaks, and goes on until it is killed. Exits with 3 when
// startSpeakingString: answers NO.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--sink-from-environment") {
    ::setenv("ZQV_AUDIO_SINK", "null", 1);
  }
  using zqv::rt::sel;
  using zqv::rt::send;
  id pool = zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"));
  id synth = send<id>(send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("alloc")),
                      sel("initWithVoice:"), id(nil));
  std::string text;
  for (int i = 0; i < 100; ++i) text += "This goes on for a long time. ";
  if (send<BOOL>(synth, sel("startSpeakingString:"), zqv::rt::stringWithUTF8(text)) != YES) {
    zqv::rt::release(synth);
    zqv::rt::release(pool);
    return 3;
  }
  if (::write(1, "s", 1) != 1) return 1;
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 600);
  zqv::rt::release(synth);
  zqv::rt::release(pool);
  return 0;
}
