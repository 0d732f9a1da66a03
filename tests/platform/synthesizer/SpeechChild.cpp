// A helper process for the tests that need a process of their own: speaks aloud (on the null
// sink, or with "--sink-from-environment" on the sink that ZQV_AUDIO_SINK names), or with
// "--render PATH" into the file PATH, writes one byte to standard output once it speaks, and
// goes on until it is killed. Exits with 3 when starting to speak answers NO. With
// "--exit-paused" it speaks an SSML document aloud, pauses it once far ahead of playback, writes
// its byte and returns from main while paused.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {
// With "--exit-paused" the synthesizer and its pool are never released, as by a host that keeps
// them to the end: held here, they are still in use when the process ends, not leaked.
id gKeptPool = nil;
id gKeptSynth = nil;
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const bool render = mode == "--render" && argc >= 3;
  const bool exitPaused = mode == "--exit-paused";
  if (mode != "--sink-from-environment") ::setenv("ZQV_AUDIO_SINK", "null", 1);
  using zqv::rt::sel;
  using zqv::rt::send;
  id pool = zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"));
  id synth = send<id>(send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("alloc")),
                      sel("initWithVoice:"), id(nil));
  std::string text;
  // Long enough that a render, too, is still under way when the process is killed.
  for (int i = 0; i < (render ? 3000 : 100); ++i) text += "This goes on for a long time. ";
  if (exitPaused) text = "<speak>" + text + "</speak>";
  id string = zqv::rt::stringWithUTF8(text);
  BOOL started = NO;
  if (render) {
    id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("fileURLWithPath:"),
                      zqv::rt::stringWithUTF8(argv[2]));
    started = send<BOOL>(synth, sel("startSpeakingString:toURL:"), string, url);
  } else {
    started = send<BOOL>(synth, sel("startSpeakingString:"), string);
  }
  if (started != YES) {
    zqv::rt::release(synth);
    zqv::rt::release(pool);
    return 3;
  }
  if (exitPaused) {
    gKeptPool = pool;
    gKeptSynth = synth;
    zqv::platform::runCurrentEventLoopUntil([] { return false; }, 1.0);
    send<void>(synth, sel("pauseSpeakingAtBoundary:"), 0);
    if (::write(1, "s", 1) != 1) return 1;
    return 0;
  }
  if (::write(1, "s", 1) != 1) return 1;
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 600);
  zqv::rt::release(synth);
  zqv::rt::release(pool);
  return 0;
}
